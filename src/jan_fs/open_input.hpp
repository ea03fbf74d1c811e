#pragma once
// Opening a file that a page names, for reading.
// Threads: any; no shared state.
#include <expected>
#include <string>

#include "platform/handle.hpp"

namespace jan_fs {

// Reason given for a FIFO, device or socket: reading one could block forever or never end.
inline constexpr const char* kNotRegularFile = "not a regular file";

// The open file, or the system's reason. The open never waits for a FIFO's writer; anything
// but a regular file or a folder is refused, and a folder is let through so that its read
// fails with the system's own reason.
std::expected<platform::unique_fd, std::string> open_input(const std::string& path);

}  // namespace jan_fs
