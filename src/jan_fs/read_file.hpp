#pragma once
// Reading one document as text: plain text, PDF and Word, each cut to the text cap.
// Threads: any; no shared state.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace jan_fs {

// A plain text file as `platform::text::truncate_utf8(content, cap)` would give it, reading in pieces and
// keeping only what the cut needs. The whole file must be valid UTF-8.
// Error: the file system's reason, or "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_text_capped(const std::string& path,
                                                         std::size_t cap = platform::text::kTextCap);

// The page command: dispatches by the lower-cased extension of `file_path`.
std::expected<std::string, std::string> jan_read_file(const std::string& file_path);

}  // namespace jan_fs
