#pragma once
// A whole file as Base64 text.
// Threads: any worker; the read runs on the blocking pool.
#include <cstddef>
#include <expected>
#include <limits>
#include <string>

namespace jan_fs {

// Reads the file on the blocking pool and encodes it (standard alphabet, padded). A file whose
// Base64 text would be longer than `max_text` is refused from its size, before it is read.
// Error: "Cannot read '{}': {}".
std::expected<std::string, std::string> jan_read_file_base64(
    const std::string& file_path, std::size_t max_text = std::numeric_limits<std::size_t>::max());

}  // namespace jan_fs
