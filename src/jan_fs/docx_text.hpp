#pragma once
// Word documents: the text runs of word/document.xml, one line per paragraph.
// Threads: any; the XML library is set up once for all.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace jan_fs {

// The decompressed document part may be at most this large; a ZIP bomb ends in an error
// instead of filling the memory.
inline constexpr std::size_t kMaxDocumentPartBytes = std::size_t{128} * 1024 * 1024;

// Errors: the reason alone (opening the file, an entry, reading the part),
// "Không phải DOCX hợp lệ: {}", "Không tìm thấy word/document.xml trong DOCX",
// "Lỗi parse XML DOCX: {}", "Không thể đọc nội dung từ DOCX này".
std::expected<std::string, std::string> extract_docx_text(const std::string& path,
                                                          std::size_t max_part_bytes = kMaxDocumentPartBytes);

// The text runs of a document part, paragraphs ended by line feeds (before clean-up).
// Character data that cannot be decoded is left out, not an error.
// Error: the XML reader's reason.
std::expected<std::string, std::string> docx_runs_text(std::string_view xml);

// Trims every line, folds each run of empty lines into one, trims the whole.
std::string clean_lines(std::string_view text);

}  // namespace jan_fs
