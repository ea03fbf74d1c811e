/*
 * Opens first and checks the type afterwards on the descriptor itself, so the file checked is the
 * very one the caller reads, even if the path is replaced in between. Failures after the open
 * close the descriptor.
 */
#include "jan_fs/open_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os.hpp"
#include "platform/paths.hpp"

namespace jan_fs {

std::expected<int, std::string> open_input(const std::string& path) {
  if (auto ok = platform::paths::check_no_nul(path); !ok) return std::unexpected(ok.error());
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(platform::os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the reason fstat left is saved first.
    int e = errno;
    ::close(fd);
    return std::unexpected(platform::os_error(e));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string(kNotRegularFile));
  }
  // Back to blocking reads; O_NONBLOCK only kept the open from waiting.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace jan_fs
