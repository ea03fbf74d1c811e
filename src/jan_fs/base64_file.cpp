#include "jan_fs/base64_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "jan_fs/open_input.hpp"
#include "platform/crypto.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"

namespace jan_fs {

namespace {

// The reason a file of `size` bytes is refused when its Base64 text may hold `max_text` characters.
std::string too_large(std::uint64_t size, std::size_t max_text) {
  return fmt::format(
      "the file is too large for the page: {} bytes make {} characters of Base64, over the limit of {} "
      "(files of at most {} bytes)",
      size, (size + 2) / 3 * 4, max_text, max_text / 4 * 3);
}

// Reads and encodes piece by piece into one text reserved at its final size, so that the
// file's bytes are never held whole beside their Base64 text. A file too large for `max_text`
// is refused from its size before it is read, and one that grows past it while it is read
// stops there.
std::expected<std::string, std::string> read_encoded(const std::string& path, std::size_t max_text) {
  const platform::unique_fd opened = PLATFORM_TRY(open_input(path));
  const int fd = opened.get();
  const std::uint64_t max_bytes = max_text / 4 * 3;
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes) return std::unexpected(too_large(size, max_text));
    // Room for the quotes and envelope of the reply as well, so that it can be built in place.
    out.reserve((size + 2) / 3 * 4 + 128);
  }
  constexpr std::size_t kPiece = 3 * 64 * 1024;  // a multiple of 3: no padding in between
  std::string buf(kPiece, '\0');
  std::size_t have = 0;
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = platform::retry_on_eintr([&] { return ::read(fd, buf.data() + have, kPiece - have); });
    if (n < 0) return std::unexpected(platform::os_error(errno));
    have += static_cast<std::size_t>(n);
    total += static_cast<std::uint64_t>(n);
    if (total > max_bytes) return std::unexpected(too_large(total, max_text));
    if (n == 0 || have == kPiece) {
      out += platform::crypto::base64_encode(std::string_view(buf.data(), have));
      if (n == 0) break;
      have = 0;
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> jan_read_file_base64(const std::string& file_path,
                                                             std::size_t max_text) {
  auto job =
      platform::runtime::spawn_blocking([file_path, max_text] { return read_encoded(file_path, max_text); });
  auto joined = job.get();
  if (!joined)
    return std::unexpected(
        fmt::format("Cannot read '{}': background task failed", platform::text::quote_limit(file_path)));
  if (!*joined)
    return std::unexpected(
        fmt::format("Cannot read '{}': {}", platform::text::quote_limit(file_path), joined->error()));
  return std::move(**joined);
}

}  // namespace jan_fs
