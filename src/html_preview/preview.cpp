#include "html_preview/preview.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "platform/handle.hpp"
#include "platform/log.hpp"
#include "platform/opener.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace html_preview {
namespace {

constexpr std::string_view kTarget = "quorbin_ai_lib::html_preview";

std::uint64_t now_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

}  // namespace

std::string sanitize_title(std::string_view title) {
  std::string out;
  // Works on code points, so a multi-byte symbol becomes one underscore, not one per byte. "a/b c"
  // gives "a_b_c", which cannot add a folder to the path.
  for (char32_t c : platform::text::to_u32(title)) {
    if (c == U'-' || platform::text::is_alphanumeric(c))
      platform::text::append_utf8(out, c);
    else
      out += '_';
  }
  return out;
}

std::string preview_file_name(std::string_view title, std::uint64_t millis) {
  return fmt::format("quorbin_{}_{}.html", sanitize_title(title), millis);
}

std::expected<std::string, std::string> open_html_preview(std::string_view html_content,
                                                          const std::optional<std::string>& title) {
  return open_html_preview(html_content, title, now_millis());
}

std::expected<std::string, std::string> open_html_preview(std::string_view html_content,
                                                          const std::optional<std::string>& title,
                                                          std::uint64_t millis) {
  const std::string_view shown = title ? std::string_view(*title) : std::string_view("preview");
  // The temporary folder is shared with other users: the file is always a new one of ours,
  // never a link, FIFO or file already there (those would take the HTML elsewhere, hand
  // someone else's file to the browser, or hang the call). A taken name moves on to the
  // next millisecond.
  const std::filesystem::path dir = platform::paths::temp_dir();
  std::filesystem::path path;
  platform::unique_fd fd;
  for (std::uint64_t ms = millis;; ++ms) {
    path = dir / preview_file_name(shown, ms);
    if (auto ok = platform::paths::check_no_nul(path.native()); !ok)
      return std::unexpected("Failed to create temp file: " + ok.error());
    fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) break;
    if (errno != EEXIST) return std::unexpected("Failed to create temp file: " + platform::os_error(errno));
  }
  if (auto w = platform::write_all(fd.get(), html_content); !w)
    return std::unexpected("Failed to write HTML content: " + platform::os_error(w.error()));
  if (auto closed = platform::paths::close_checked(std::move(fd)); !closed)
    return std::unexpected("Failed to write HTML content: " + platform::os_error(closed.error()));
  const std::string text = platform::paths::to_text(path);
  platform::log::info(kTarget, "[HtmlPreview] Opening '{}' in default browser", platform::log::outside(text));
  if (auto opened = platform::opener::open(text); !opened)
    return std::unexpected("Failed to open browser: " + opened.error());
  return text;
}

}  // namespace html_preview
