#include "jan_fs/read_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "jan_fs/docx_text.hpp"
#include "jan_fs/list_files.hpp"
#include "jan_fs/open_input.hpp"
#include "jan_fs/pdf_text.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"

namespace jan_fs {

namespace {

constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the sequence a lead byte starts (0 for a byte that cannot lead one).
std::size_t sequence_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// How many trailing bytes of `s` form the start of a sequence that may still be completed
// by the next piece (0 when `s` ends on a boundary or with an outright error).
std::size_t incomplete_tail(std::string_view s) {
  std::size_t back = 0;
  while (back < 3 && back < s.size() && is_continuation(static_cast<unsigned char>(s[s.size() - 1 - back])))
    ++back;
  if (back == s.size()) return 0;
  std::size_t lead_pos = s.size() - 1 - back;
  std::size_t need = sequence_length(static_cast<unsigned char>(s[lead_pos]));
  std::size_t have = back + 1;
  return need > have ? have : 0;
}

// The file's extension class, after lower-casing.
enum class Reader { Text, Pdf, Docx, None };

Reader reader_for(std::string_view ext) {
  if (ext == "txt" || ext == "md" || ext == "csv" || ext == "json" || ext == "yaml" || ext == "yml")
    return Reader::Text;
  if (ext == "pdf") return Reader::Pdf;
  if (ext == "docx" || ext == "doc") return Reader::Docx;
  return Reader::None;
}

// The file name of a path written as text: its last component, trailing slashes and "."
// components ignored (so "notes.md/." names notes.md); none for "..", "." or the root.
std::string_view last_component(std::string_view path) {
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (!path.ends_with("/.")) break;
    path.remove_suffix(1);
  }
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name == "." || name == ".." ? std::string_view{} : name;
}

}  // namespace

std::expected<std::string, std::string> read_text_capped(const std::string& path, std::size_t cap) {
  platform::unique_fd opened = PLATFORM_TRY(open_input(path));
  const int fd = opened.get();

  // Only the first cap + 1 bytes matter for the cut; the rest is validated and dropped.
  const std::size_t keep_limit = cap + 1;
  std::string kept;
  std::string pending;  // bytes of a character split across two reads
  std::vector<char> buf(64 * 1024);
  std::string error;
  for (;;) {
    const ssize_t n = platform::retry_on_eintr([&] { return ::read(fd, buf.data(), buf.size()); });
    if (n < 0) {
      error = platform::os_error(errno);
      break;
    }
    if (n == 0) {
      if (!pending.empty()) error = kInvalidUtf8;
      break;
    }
    std::string_view piece(buf.data(), static_cast<std::size_t>(n));
    std::string joined;
    if (!pending.empty()) {
      joined = pending + std::string(piece);
      piece = joined;
    }
    std::size_t tail = incomplete_tail(piece);
    std::string_view complete = piece.substr(0, piece.size() - tail);
    if (!platform::text::is_valid_utf8(complete)) {
      error = kInvalidUtf8;
      break;
    }
    if (kept.size() < keep_limit)
      kept.append(complete.substr(0, std::min(complete.size(), keep_limit - kept.size())));
    pending.assign(piece.substr(piece.size() - tail));
  }
  opened.reset();
  if (!error.empty()) return std::unexpected(std::move(error));
  return platform::text::truncate_utf8(kept, cap);
}

std::expected<std::string, std::string> jan_read_file(const std::string& file_path) {
  struct stat st {};
  if (!platform::paths::check_no_nul(file_path) || ::stat(file_path.c_str(), &st) != 0)
    return std::unexpected(fmt::format("File không tồn tại: {}", platform::text::quote_limit(file_path)));

  std::string ext =
      platform::text::to_lower(platform::text::lossy_utf8(extension_of(last_component(file_path))));
  switch (reader_for(ext)) {
    case Reader::Text: {
      auto text = read_text_capped(file_path);
      if (!text) return std::unexpected(fmt::format("Đọc file thất bại: {}", text.error()));
      return text;
    }
    case Reader::Pdf:
      return extract_pdf_text(file_path);
    case Reader::Docx:
      return extract_docx_text(file_path);
    case Reader::None:
      break;
  }
  return std::unexpected(
      fmt::format("Định dạng .{} chưa được hỗ trợ đọc nội dung", platform::text::quote_limit(ext)));
}

}  // namespace jan_fs
