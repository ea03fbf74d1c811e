// Starting a process: the vfork child's steps up to exec, and the one thread that every
// start goes through.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/os.hpp"
#include "platform/process_impl.hpp"

namespace platform::process::detail {
namespace {

// Runs in the child between vfork and exec, sharing the host's memory: system calls only.
[[noreturn]] __attribute__((noinline)) void child_start(Plan& plan) {
  auto fail = [&plan](int err) {
    plan.error = err;
    ::_exit(127);
  };
  if (plan.end_with_host) {
    // The host's end (even by SIGKILL) ends the child. The parent may have died before
    // the request took effect; then nobody is left to end it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != plan.host) ::_exit(127);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);  // the run time's own signals refuse; nothing to do
  }
  if (plan.new_group && ::setpgid(0, 0) != 0) fail(errno);
  for (int i = 0; i < 3; ++i)
    if (plan.stdio[i] >= 0 && ::dup2(plan.stdio[i], i) < 0) fail(errno);
  for (std::size_t i = 0; i < plan.n_extra; ++i)
    if (::dup2(plan.extra[i], static_cast<int>(3 + i)) < 0) fail(errno);
  if (plan.cwd && ::chdir(plan.cwd) != 0) fail(errno);
  // Whatever the host has open (sockets, log files, other children's pipes) stays here.
  const unsigned first_closed = static_cast<unsigned>(3 + plan.n_extra);
  if (::syscall(SYS_close_range, first_closed, ~0U, 0) != 0)
    for (int fd = static_cast<int>(first_closed); fd <= plan.max_fd; ++fd) ::close(fd);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  fail(errno);
  ::_exit(127);
}

// Starts the process described by `plan`; its pid, or the errno of the failed start.
std::expected<pid_t, int> launch_here(Plan& plan) {
  // No signal handler of the host may run in the child while it shares the host's memory.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::vfork();
  if (pid == 0) child_start(plan);
  const int vfork_error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(vfork_error);
  if (plan.error != 0) {
    retry_on_eintr([pid] { return ::waitpid(pid, nullptr, 0); });
    return std::unexpected(plan.error);
  }
  return pid;
}

// The parent-death signal is tied to the thread that started the child, and the pools end
// idle threads: every child is started from this one thread, which lives as long as the
// host. Callers wait for their start; other threads may still wait for and reap the child.
class Launcher {
 public:
  static Launcher& get() {
    static std::mutex m;
    static Launcher* l = nullptr;  // never destroyed: the thread runs to the end
    std::lock_guard lock(m);
    // A forked copy of the host (tests do that) has no launcher thread: it starts its own.
    if (!l || l->owner_ != ::getpid()) l = new Launcher();
    return *l;
  }

  std::expected<pid_t, int> launch(Plan& plan) {
    if (std::this_thread::get_id() == id_) return launch_here(plan);
    Request req{&plan, {}, false};
    std::unique_lock lock(m_);
    queue_.push_back(&req);
    cv_.notify_all();
    cv_.wait(lock, [&] { return req.done; });
    return req.result;
  }

 private:
  struct Request {
    Plan* plan;
    std::expected<pid_t, int> result;
    bool done;
  };

  Launcher() {
    std::thread t([this] { loop(); });
    id_ = t.get_id();
    t.detach();
  }

  void loop() {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Request* req = queue_.front();
      queue_.pop_front();
      lock.unlock();
      auto result = launch_here(*req->plan);
      lock.lock();
      req->result = result;
      req->done = true;
      cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Request*> queue_;
  std::thread::id id_;
  pid_t owner_ = ::getpid();
};

}  // namespace

std::expected<pid_t, int> launch(Plan& plan) { return Launcher::get().launch(plan); }

}  // namespace platform::process::detail
