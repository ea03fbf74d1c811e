#include "jan_fs/base64_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "jan_fs/open_input.hpp"
#include "platform/crypto.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace jan_fs {

namespace {

// Reads and encodes piece by piece into one text reserved at its final size, so that the
// file's bytes are never held whole beside their Base64 text.
std::expected<std::string, std::string> read_encoded(const std::string& path) {
  auto opened = open_input(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  int fd = *opened;
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    // Room for the quotes and envelope of the reply as well, so that it can be built in place.
    out.reserve((static_cast<std::size_t>(st.st_size) + 2) / 3 * 4 + 128);
  }
  constexpr std::size_t kPiece = 3 * 64 * 1024;  // a multiple of 3: no padding in between
  std::string buf(kPiece, '\0');
  std::size_t have = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data() + have, kPiece - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(platform::os_error(e));
    }
    have += static_cast<std::size_t>(n);
    if (n == 0 || have == kPiece) {
      out += platform::crypto::base64_encode(std::string_view(buf.data(), have));
      if (n == 0) break;
      have = 0;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::expected<std::string, std::string> jan_read_file_base64(const std::string& file_path) {
  auto job = platform::runtime::spawn_blocking([file_path] { return read_encoded(file_path); });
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
