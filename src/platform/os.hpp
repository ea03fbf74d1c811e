#pragma once
// Small helpers over POSIX calls.
// Threads: any; no shared state (write_keeping_off blocks the signal in the calling thread only).
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace platform {

// The OS error text with its number, as replies and logs show it:
// "No such file or directory (os error 2)".
std::string os_error(int errnum);

// write(2) with `signo` (SIGPIPE, SIGXFSZ) blocked in this thread around it, so a write
// that raises it fails with its error instead of ending the host; the signal that write
// raised is consumed. errno is the write's.
ssize_t write_keeping_off(int signo, int fd, const char* data, std::size_t n);

}  // namespace platform
