#pragma once
// What the parts of platform::process share: the start plan that the launcher thread
// carries out, and the process waits of the Child and of the tree sweep.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <vector>

#include "platform/handle.hpp"

namespace platform::process::detail {

using Clock = std::chrono::steady_clock;

// Everything the new process needs, prepared before the start so that the child itself only
// makes system calls.
struct Plan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int stdio[3] = {-1, -1, -1};  // descriptors for 0-2 (-1: inherit), all above 2
  const int* extra = nullptr;   // descriptors for 3, 4, ..., all at or above 3 + n_extra
  std::size_t n_extra = 0;
  bool new_group = false;
  bool end_with_host = true;
  pid_t host = 0;
  int max_fd = 0;  // closed up to here when close_range is missing
  int error = 0;   // set by the child when it cannot start the program
};

// Starts the process described by `plan` from the launcher thread; its pid, or the errno
// of the failed start.
std::expected<pid_t, int> launch(Plan& plan);

// A descriptor that becomes readable when `pid` ends; empty (errno set) without pidfds.
unique_fd open_pidfd(pid_t pid);

// Reaps the processes of a killed tree as they land on this process.
void reap_members(std::vector<pid_t> members);

}  // namespace platform::process::detail
