#include "platform/os.hpp"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

std::string os_error(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

ssize_t write_keeping_off(int signo, int fd, const char* data, std::size_t n) {
  sigset_t set, old, pending;
  sigemptyset(&set);
  sigaddset(&set, signo);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, signo) == 1;
  const ssize_t rc = ::write(fd, data, n);
  const int saved = errno;
  // Only a failed write raises it; one that was pending before belongs to someone else.
  if (rc < 0 && !was_pending && sigpending(&pending) == 0 && sigismember(&pending, signo) == 1) {
    timespec zero{};
    while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return rc;
}

std::expected<void, int> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = retry_on_eintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(EIO);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace platform
