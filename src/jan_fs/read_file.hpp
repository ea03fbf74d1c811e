#pragma once
// Reading one document as text: plain text, PDF and Word, each cut to the text cap.
// Threads: any; no shared state.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace jan_fs {

// Bytes of UTF-8 text that a reply carries at most, before the notice.
inline constexpr std::size_t kTextCap = 200000;
// Appended to a text that was cut (49 bytes).
inline constexpr std::string_view kTruncationNotice = "\n\n[... Nội dung bị cắt ngắn do quá dài]";

// The text unchanged when it has at most `max_bytes` bytes; else its longest prefix of at
// most `max_bytes` bytes that ends on a character boundary, followed by the notice.
std::string truncate_utf8(std::string_view text, std::size_t max_bytes);

// A plain text file as `truncate_utf8(content, cap)` would give it, reading in pieces and
// keeping only what the cut needs. The whole file must be valid UTF-8.
// Error: the file system's reason, or "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_text_capped(const std::string& path, std::size_t cap = kTextCap);

// The page command: dispatches by the lower-cased extension of `file_path`.
std::expected<std::string, std::string> jan_read_file(const std::string& file_path);

}  // namespace jan_fs
