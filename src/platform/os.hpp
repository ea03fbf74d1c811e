#pragma once
// Small helpers over POSIX calls.
// Threads: any; no shared state (write_keeping_off blocks the signal in the calling thread only).
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace platform {

// The OS error text with its number, as replies and logs show it:
// "No such file or directory (os error 2)".
std::string os_error(int errnum);

// write(2) with `signo` (SIGPIPE, SIGXFSZ) blocked in this thread around it, so a write
// that raises it fails with its error instead of ending the host; the signal that write
// raised is consumed. errno is the write's.
ssize_t write_keeping_off(int signo, int fd, const char* data, std::size_t n);

// Calls `call` (a read, a write, a poll, an accept...) again for as long as a signal cuts it
// short (-1 with EINTR), so no caller writes that loop; the result and errno are the last call's.
template <class Call>
auto retry_on_eintr(Call&& call) {
  for (;;) {
    auto rc = call();
    if (!(rc < 0 && errno == EINTR)) return rc;
  }
}

// Writes every byte of `data`, after short writes and interruptions too. The error is the
// errno of the write that failed (EIO for one that wrote nothing).
std::expected<void, int> write_all(int fd, std::string_view data);

}  // namespace platform
