#pragma once
// A whole file as Base64 text.
// Threads: any worker; the read runs on the blocking pool.
#include <expected>
#include <string>

namespace jan_fs {

// Reads the file on the blocking pool and encodes it (standard alphabet, padded).
// Error: "Cannot read '{}': {}".
std::expected<std::string, std::string> jan_read_file_base64(const std::string& file_path);

}  // namespace jan_fs
