// Child::communicate: feeding the child's input and gathering its two outputs at once, up
// to a deadline.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/os.hpp"
#include "platform/process.hpp"
#include "platform/process_impl.hpp"

namespace platform::process {
using detail::Clock;

namespace {

// One call's state: the child's pipes (its own, closed here as they end), what came out of
// them, and the deadline.
struct Exchange {
  unique_fd& in;
  unique_fd& out;
  unique_fd& err;
  const std::string& stdin_data;
  std::size_t cap;
  std::optional<Clock::time_point> deadline;
  unique_fd exit_fd;  // readable once the process has ended (until_exit)
  std::size_t written = 0;
  Output result;

  bool open() const { return in || out || err; }

  // Milliseconds for poll: -1 without a deadline, 0 once it has passed.
  int left_ms() const {
    if (!deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left + 1, 1 << 30));
  }

  // Nothing to write ends the input at once; otherwise it is written as the pipe takes it.
  void start_input() {
    if (!in) return;
    if (stdin_data.empty())
      in.reset();
    else
      ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  }

  // The open descriptors to wait on, each with the owner it came from.
  nfds_t poll_set(pollfd (&fds)[4], unique_fd* (&owners)[4]) {
    nfds_t n = 0;
    auto add = [&](unique_fd& fd, short events) {
      if (!fd) return;
      fds[n] = {fd.get(), events, 0};
      owners[n++] = &fd;
    };
    add(in, POLLOUT);
    add(out, POLLIN);
    add(err, POLLIN);
    add(exit_fd, POLLIN);
    return n;
  }

  void write_input(short revents) {
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
      in.reset();
      return;
    }
    ssize_t w =
        write_keeping_off(SIGPIPE, in.get(), stdin_data.data() + written, stdin_data.size() - written);
    if (w > 0)
      written += static_cast<std::size_t>(w);
    else if (w < 0 && errno != EAGAIN && errno != EINTR)
      in.reset();
    if (written >= stdin_data.size()) in.reset();
  }

  // Keeps at most `cap` bytes of a stream; the rest is read and dropped.
  void take(std::string& into, bool& truncated, const char* data, std::size_t n) const {
    std::size_t room = into.size() < cap ? cap - into.size() : 0;
    std::size_t keep = std::min(room, n);
    into.append(data, keep);
    if (keep < n) truncated = true;
  }

  void read_output(unique_fd& fd, char* buf, std::size_t size) {
    ssize_t r = ::read(fd.get(), buf, size);
    if (r > 0) {
      if (&fd == &out)
        take(result.out, result.out_truncated, buf, static_cast<std::size_t>(r));
      else
        take(result.err, result.err_truncated, buf, static_cast<std::size_t>(r));
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      fd.reset();
    }
  }
};

}  // namespace

Output Child::communicate(std::optional<std::chrono::milliseconds> timeout, std::size_t cap,
                          const std::string& stdin_data, bool until_exit) {
  Exchange x{in_fd_,     out_fd_, err_fd_,
             stdin_data, cap,     timeout ? std::optional(Clock::now() + *timeout) : std::nullopt};
  if (until_exit && !status_ && pid_ > 0) x.exit_fd = detail::open_pidfd(pid_);
  x.start_input();

  char buf[65536];
  bool timed_out = false;
  while (x.open()) {
    pollfd fds[4];
    unique_fd* owners[4];
    const nfds_t n = x.poll_set(fds, owners);
    int wait_ms = x.left_ms();
    if (x.deadline && wait_ms == 0) {
      timed_out = true;
      break;
    }
    int rc = ::poll(fds, n, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (rc == 0) continue;  // the deadline check above ends the loop
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      unique_fd& fd = *owners[i];
      if (&fd == &x.exit_fd) {
        if (auto s = try_wait()) {
          x.result.status = s;
          return std::move(x.result);
        }
        x.exit_fd.reset();
        continue;
      }
      if (&fd == &in_fd_)
        x.write_input(fds[i].revents);
      else
        x.read_output(fd, buf, sizeof buf);
    }
  }
  if (timed_out) return std::move(x.result);
  if (x.deadline)
    x.result.status = wait_for(std::chrono::milliseconds(std::max(x.left_ms(), 0)));
  else
    x.result.status = wait();
  return std::move(x.result);
}

}  // namespace platform::process
