#pragma once
// Threads: any; each call starts its own opener process.
#include <expected>
#include <string>

namespace jan_fs {

// Opens the path with the desktop's default handler and waits for the opener's verdict.
// Error: "Failed to open file '{path}': {reason}".
std::expected<void, std::string> jan_open_file(std::string path);

}  // namespace jan_fs
