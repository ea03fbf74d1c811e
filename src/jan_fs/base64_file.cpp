#include "jan_fs/base64_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "jan_fs/open_input.hpp"
#include "platform/crypto.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"

namespace jan_fs {

namespace {

std::expected<std::string, std::string> read_whole(const std::string& path) {
  auto opened = open_input(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  int fd = *opened;
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(platform::paths::os_error(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

std::expected<std::string, std::string> jan_read_file_base64(const std::string& file_path) {
  auto job = platform::runtime::spawn_blocking([file_path] { return read_whole(file_path); });
  auto joined = job.get();
  if (!joined) return std::unexpected(fmt::format("Cannot read '{}': background task failed", file_path));
  if (!*joined) return std::unexpected(fmt::format("Cannot read '{}': {}", file_path, joined->error()));
  return platform::crypto::base64_encode(**joined);
}

}  // namespace jan_fs
