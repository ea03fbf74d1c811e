// The Child handle: waiting for the process, ending it (alone, its group, its tree), and
// what a dropped handle does.
#include "platform/process.hpp"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/os.hpp"
#include "platform/process_impl.hpp"
#include "platform/runtime.hpp"
#include "platform/try.hpp"

namespace platform::process {
using detail::Clock;

namespace {

// On Linux a raw status of 768 gives code 3, and a raw 9 gives signal 9. A status that is neither
// an exit nor a death by signal leaves both empty, which to_string shows as unknown.
ExitStatus from_wait_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st))
    s.code = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
    s.core_dumped = WCOREDUMP(st);
  }
  return s;
}

}  // namespace

// Either way of failing gives an empty handle with errno set, and wait_for then falls back to
// timed checks.
unique_fd detail::open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return unique_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  errno = ENOSYS;
  return unique_fd();
#endif
}

std::string ExitStatus::to_string() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) {
    std::string out = "signal: " + std::to_string(*signal);
    // sigabbrev_np gives null for a signal without a short name, such as a real-time one; the
    // number then stands alone.
    if (const char* abbrev = sigabbrev_np(*signal)) out += std::string(" (SIG") + abbrev + ")";
    if (core_dumped) out += " (core dumped)";
    return out;
  }
  return "exit status: unknown";
}

// The source's pid becomes -1, so its destructor neither kills nor reaps the process that moved
// here.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      kill_on_drop_(o.kill_on_drop_),
      group_(o.group_),
      guarded_(o.guarded_),
      status_(std::exchange(o.status_, std::nullopt)),
      in_fd_(std::move(o.in_fd_)),
      out_fd_(std::move(o.out_fd_)),
      err_fd_(std::move(o.err_fd_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The process held so far is dealt with before its pid is overwritten; with kill_on_drop_ set,
    // the assignment blocks until that process has ended.
    drop_now();
    pid_ = std::exchange(o.pid_, -1);
    kill_on_drop_ = o.kill_on_drop_;
    group_ = o.group_;
    guarded_ = o.guarded_;
    status_ = std::exchange(o.status_, std::nullopt);
    in_fd_ = std::move(o.in_fd_);
    out_fd_ = std::move(o.out_fd_);
    err_fd_ = std::move(o.err_fd_);
  }
  return *this;
}

Child::~Child() { drop_now(); }

void Child::drop_now() {
  close_fds();
  if (pid_ > 0 && !status_) {
    if (kill_on_drop_) {
      kill();
    } else {
      // Nobody waits for it any more: reap it when it ends so it leaves no zombie.
      pid_t pid = pid_;
      // The pid is captured by value because this Child may be gone long before the process ends.
      runtime::spawn_blocking_raw([pid] { retry_on_eintr([pid] { return ::waitpid(pid, nullptr, 0); }); });
    }
  }
  pid_ = -1;
  status_.reset();
}

void Child::close_fds() {
  in_fd_.reset();
  out_fd_.reset();
  err_fd_.reset();
}

// A process can be reaped only once, so the result is kept. Later calls return it instead of
// waiting on an id that the system may have reused.
std::optional<ExitStatus> Child::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  int st = 0;
  const pid_t rc = retry_on_eintr([&] { return ::waitpid(pid_, &st, WNOHANG); });
  if (rc == pid_)
    status_ = from_wait_status(st);
  else if (rc < 0)
    status_ = ExitStatus{};  // reaped elsewhere: nothing more to learn
  return status_;
}

ExitStatus Child::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  int st = 0;
  const pid_t rc = retry_on_eintr([&] { return ::waitpid(pid_, &st, 0); });
  status_ = rc == pid_ ? from_wait_status(st) : ExitStatus{};
  return *status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) {
  if (auto s = try_wait()) return s;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  const unique_fd pfd = detail::open_pidfd(pid_);
  if (pfd) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left < 0) left = 0;
      pollfd p{pfd.get(), POLLIN, 0};
      // The cast rounds down, so 0.4 ms left becomes 0 and would make the loop spin; adding 1
      // makes poll sleep past the deadline instead. The cap keeps the value within int, and a
      // longer wait simply goes round again.
      int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 1 << 30)));
      if (rc < 0 && errno == EINTR) continue;
      // Tested before the deadline, so an exit that coincides with the timeout is still reported.
      if (auto s = try_wait()) return s;
      if (Clock::now() >= deadline) break;
    }
    return std::nullopt;
  }
  // No pidfd: poll the exit test with a short, growing pause.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (auto s = try_wait()) return s;
    auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    // Pauses run 1, 2, 4, 8, 16, then 20 ms, which notices quick exits early without waking often
    // during long waits.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

void Child::kill() {
  if (guarded_) {
    end_tree();
    return;
  }
  // try_wait reaps a child that has already ended. One that ends just after it stays a zombie and
  // keeps its id until wait, so the signal cannot hit an unrelated process.
  if (pid_ <= 0 || try_wait()) return;
  ::kill(pid_, SIGKILL);
  wait();
}

void Child::end_tree() {
  if (pid_ > 0 && !try_wait()) {
    auto members = kill_tree(pid_);
    wait();
    // wait has already reaped the child, so its id must not be waited for again; kill_tree reaps
    // none, which leaves the other members to reap_members.
    std::erase(members, pid_);
    detail::reap_members(std::move(members));
  }
  if (guarded_) end_strays();
}

void Child::kill_group() {
  if (pid_ <= 0) return;
  if (guarded_) {
    end_tree();
    return;
  }
  if (!group_) {
    kill();
    return;
  }
  // The group outlives its leader while members remain, so this reaches grandchildren
  // even when the child itself has already ended.
  ::kill(-pid_, SIGKILL);
  if (!try_wait()) wait();
}

std::expected<Output, std::string> run(Command cmd, std::optional<std::chrono::milliseconds> deadline,
                                       std::size_t cap) {
  // The caller's stream choices are overridden: a helper that reads its input meets end of file at
  // once instead of taking the host's.
  cmd.in = Stdio::null();
  cmd.out = Stdio::pipe();
  cmd.err = Stdio::pipe();
  Child child = PLATFORM_TRY(spawn(cmd));
  Output out = child.communicate(deadline, cap);
  // communicate leaves the process running when the deadline passes. Dropping an unguarded handle
  // would end the child alone, so the group is killed here.
  if (!out.status) child.kill_group();  // the child alone when it has no group of its own
  return out;
}

}  // namespace platform::process
