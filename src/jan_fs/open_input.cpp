#include "jan_fs/open_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/try.hpp"

namespace jan_fs {

std::expected<platform::unique_fd, std::string> open_input(const std::string& path) {
  PLATFORM_TRY(platform::paths::check_no_nul(path));
  platform::unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(platform::os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(platform::os_error(errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(std::string(kNotRegularFile));
  // Back to blocking reads; O_NONBLOCK only kept the open from waiting.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace jan_fs
