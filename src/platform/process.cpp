#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"

extern char** environ;

namespace platform::process {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kNulError = "nul byte found in provided data";

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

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

void close_quiet(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Descriptors 0-2 are the child's targets; a source in that range could be overwritten by
// an earlier dup2, so sources are moved above it.
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

// Regular file with execute permission for us.
int check_executable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (::access(path.c_str(), X_OK) != 0) return errno;
  return 0;
}

// execvp-like search: the first executable match wins; a match we may not run is reported
// as EACCES when nothing better is found.
std::expected<std::string, int> search_path(std::string_view name, std::string_view path_value) {
  if (name.empty()) return std::unexpected(ENOENT);
  if (name.find('/') != std::string_view::npos) return std::string(name);
  int best = ENOENT;
  std::size_t pos = 0;
  while (pos <= path_value.size()) {
    std::size_t end = path_value.find(':', pos);
    if (end == std::string_view::npos) end = path_value.size();
    std::string dir(path_value.substr(pos, end - pos));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    int rc = check_executable(candidate);
    if (rc == 0) return candidate;
    if (rc == EACCES) best = EACCES;
    pos = end + 1;
  }
  return std::unexpected(best);
}

std::string_view env_key(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::vector<std::string> child_environment(const Command& cmd) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  auto erase_key = [&](std::string_view key) {
    std::erase_if(env, [&](const std::string& entry) { return env_key(entry) == key; });
  };
  for (const auto& k : cmd.env_remove) erase_key(k);
  for (const auto& [k, v] : cmd.env_set) {
    erase_key(k);
    env.push_back(k + "=" + v);
  }
  return env;
}

std::string env_lookup(const std::vector<std::string>& env, std::string_view key, std::string_view fallback) {
  for (const auto& entry : env)
    if (env_key(entry) == key) return entry.substr(key.size() + 1);
  return std::string(fallback);
}

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// One standard stream of the child being prepared.
struct Slot {
  int child_fd = -1;   // handed to the child (closed in the parent after the start)
  int parent_fd = -1;  // our end of a pipe
};

std::expected<Slot, std::string> prepare(const Stdio& s, bool is_input) {
  Slot slot;
  switch (s.kind) {
    case Stdio::Kind::Inherit:
      return slot;
    case Stdio::Kind::Null:
      slot.child_fd = ::open("/dev/null", (is_input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      break;
    case Stdio::Kind::Fd:
      slot.child_fd = ::fcntl(s.fd, F_DUPFD_CLOEXEC, 3);
      break;
    case Stdio::Kind::File: {
      if (has_nul(s.file.native())) return std::unexpected(std::string(kNulError));
      int flags = O_CLOEXEC | (is_input ? O_RDONLY : (O_WRONLY | O_CREAT | (s.append ? O_APPEND : O_TRUNC)));
      slot.child_fd = ::open(s.file.c_str(), flags, s.file_mode);
      break;
    }
    case Stdio::Kind::Pipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
      slot.child_fd = is_input ? p[0] : p[1];
      slot.parent_fd = is_input ? p[1] : p[0];
      slot.parent_fd = above_stdio(slot.parent_fd);
      if (slot.parent_fd < 0) {
        int err = errno;
        ::close(slot.child_fd);
        return std::unexpected(os_error(err));
      }
      break;
    }
  }
  if (slot.child_fd < 0) {
    int err = errno;
    close_quiet(slot.parent_fd);
    return std::unexpected(os_error(err));
  }
  slot.child_fd = above_stdio(slot.child_fd);
  if (slot.child_fd < 0) {
    int err = errno;
    close_quiet(slot.parent_fd);
    return std::unexpected(os_error(err));
  }
  return slot;
}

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
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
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

// What the guard reports on descriptor 3: the errno of a program it could not start, or
// none once the program runs (the pipe closes without data).
std::optional<int> start_report(int fd) {
  int err = 0;
  std::size_t got = 0;
  while (got < sizeof err) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof err) return err;
  return std::nullopt;
}

void read_ids(const std::string& text, std::vector<pid_t>& out) {
  const char* p = text.c_str();
  while (*p) {
    char* end = nullptr;
    const long id = std::strtol(p, &end, 10);
    if (end == p) break;
    if (id > 0) out.push_back(static_cast<pid_t>(id));
    p = end;
  }
}

// The parent of `pid` from /proc/<pid>/stat; 0 when it cannot be read.
pid_t parent_of(const std::string& pid) {
  auto stat = paths::read_whole_file("/proc/" + pid + "/stat");
  if (!stat) return 0;
  // "pid (name) state ppid ...": the name may hold anything, so read from its last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  long ppid = 0;
  if (std::sscanf(stat->c_str() + close + 1, " %c %ld", &state, &ppid) != 2) return 0;
  return static_cast<pid_t>(ppid);
}

// The children of `pid`, of all its threads, as the kernel lists them; a scan of /proc
// where those lists are missing.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(base.c_str());
  if (!d) return out;
  bool listed = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    auto text = paths::read_whole_file(base + "/" + e->d_name + "/children");
    if (!text) continue;
    listed = true;
    read_ids(*text, out);
  }
  ::closedir(d);
  if (listed) return out;
  DIR* all = ::opendir("/proc");
  if (!all) return out;
  while (dirent* e = ::readdir(all)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    if (parent_of(e->d_name) == pid) out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
  }
  ::closedir(all);
  return out;
}

// Reaps the processes of a killed tree as they land on this process: each ends as a zombie
// whose parent is in the tree or is this process, so once its parents are gone it is ours.
void reap_members(std::vector<pid_t> members) {
  const auto give_up = Clock::now() + std::chrono::seconds(5);
  auto pause = std::chrono::microseconds(200);
  while (!members.empty() && Clock::now() < give_up) {
    std::erase_if(members, [](pid_t pid) {
      const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
      if (r == pid) return true;
      // Not ours (yet): done once no process has the id (reaped by a parent that ignored
      // SIGCHLD, for one).
      return r < 0 && errno == ECHILD && ::kill(pid, 0) != 0 && errno == ESRCH;
    });
    if (members.empty()) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
}

// The hard limit that guards lower by one for their programs: a process can lower a hard
// limit but never raise it again without privilege, so whatever a program starts carries
// it. File locks are the limit: the kernel has not enforced it since Linux 2.4.
constexpr auto kMarkLimit = RLIMIT_LOCKS;

bool marked(pid_t pid, rlim_t own) {
  struct rlimit l {};
  return ::prlimit(pid, kMarkLimit, nullptr, &l) == 0 && l.rlim_max < own;
}

int highest_fd() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 65535;
  return static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
}

}  // namespace

std::string ExitStatus::to_string() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) {
    std::string out = "signal: " + std::to_string(*signal);
    if (const char* abbrev = sigabbrev_np(*signal)) out += std::string(" (SIG") + abbrev + ")";
    if (core_dumped) out += " (core dumped)";
    return out;
  }
  return "exit status: unknown";
}

std::expected<fs::path, std::string> locate(std::string_view name) {
  if (has_nul(name)) return std::unexpected(std::string(kNulError));
  const char* path = std::getenv("PATH");
  auto found = search_path(name, path ? path : "/bin:/usr/bin");
  if (!found) return std::unexpected(os_error(found.error()));
  return fs::path(*found);
}

std::optional<fs::path> find_program(std::string_view name) {
  auto found = locate(name);
  if (!found) return std::nullopt;
  if (name.find('/') != std::string_view::npos && check_executable(found->string()) != 0) return std::nullopt;
  return std::move(*found);
}

namespace {

// quorbin-run-guard PATH ARGV0 [ARGS...], descriptor 3 carrying its start report.
std::expected<Child, std::string> spawn_guarded(const Command& cmd, const std::string& program) {
  if (!cmd.pass_fds.empty()) return std::unexpected(os_error(EINVAL));
  auto guard = paths::helper_program(kGuardName, kGuardEnv);
  if (!guard) return std::unexpected("cannot find " + std::string(kGuardName) + ": " + guard.error());
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  // What escapes a guard lands here rather than on init, where end_strays finds it.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  Command outer = cmd;
  outer.guarded = false;
  outer.program = guard->string();
  outer.args = {program, cmd.program};
  outer.args.insert(outer.args.end(), cmd.args.begin(), cmd.args.end());
  outer.pass_fds = {report[1]};
  auto child = spawn(outer);
  ::close(report[1]);
  if (!child) {
    ::close(report[0]);
    return child;
  }
  const auto start_error = start_report(report[0]);
  ::close(report[0]);
  if (start_error) {
    child->wait();
    return std::unexpected(os_error(*start_error));
  }
  return child;
}

}  // namespace

std::vector<pid_t> kill_tree(pid_t root) {
  std::vector<pid_t> members;
  if (root <= 0) return members;
  std::set<pid_t> seen;
  // Each process is stopped before its children are listed, so that it cannot start one
  // the listing misses (a fork that a pending signal meets is undone), and killed once they
  // are: its children are then on the list, wherever they are reparented.
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    if (!seen.insert(p).second) continue;
    ::kill(p, SIGSTOP);
    for (pid_t c : children_of(p)) todo.push_back(c);
    ::kill(p, SIGKILL);
    members.push_back(p);
  }
  return members;
}

void end_strays() {
  // One sweep at a time: two would only race for the same reaping.
  static std::mutex m;
  std::lock_guard l(m);
  struct rlimit own {};
  if (::getrlimit(kMarkLimit, &own) != 0) return;
  for (;;) {
    std::vector<pid_t> members;
    for (pid_t c : children_of(::getpid()))
      if (marked(c, own.rlim_max)) {
        auto tree = kill_tree(c);
        members.insert(members.end(), tree.begin(), tree.end());
      }
    if (members.empty()) return;
    reap_members(std::move(members));
  }
}

std::expected<Child, std::string> spawn(const Command& cmd) {
  if (has_nul(cmd.program)) return std::unexpected(std::string(kNulError));
  for (const auto& a : cmd.args)
    if (has_nul(a)) return std::unexpected(std::string(kNulError));
  for (const auto& [k, v] : cmd.env_set)
    if (has_nul(k) || has_nul(v) || k.find('=') != std::string::npos)
      return std::unexpected(std::string(kNulError));
  if (cmd.cwd && has_nul(cmd.cwd->native())) return std::unexpected(std::string(kNulError));

  std::vector<std::string> env = child_environment(cmd);
  // A name is searched on the PATH the child will see.
  auto program = search_path(cmd.program, env_lookup(env, "PATH", "/bin:/usr/bin"));
  if (!program) return std::unexpected(os_error(program.error()));
  if (cmd.guarded) {
    auto guarded = spawn_guarded(cmd, *program);
    if (guarded) guarded->guarded_ = true;
    return guarded;
  }

  Slot slots[3];
  const Stdio* specs[3] = {&cmd.in, &cmd.out, &cmd.err};
  auto close_slots = [&] {
    for (auto& s : slots) {
      close_quiet(s.child_fd);
      close_quiet(s.parent_fd);
    }
  };
  for (int i = 0; i < 3; ++i) {
    auto s = prepare(*specs[i], i == 0);
    if (!s) {
      close_slots();
      return std::unexpected(s.error());
    }
    slots[i] = *s;
  }

  // Descriptors handed on at 3, 4, ...: moved above that range first, so that placing one
  // never overwrites another that is still to be placed.
  std::vector<int> extra;
  auto close_extra = [&] {
    for (int& fd : extra) close_quiet(fd);
  };
  for (int fd : cmd.pass_fds) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(3 + cmd.pass_fds.size()));
    if (moved < 0) {
      int err = errno;
      close_extra();
      close_slots();
      return std::unexpected(os_error(err));
    }
    extra.push_back(moved);
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  Plan plan;
  plan.path = program->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = cmd.cwd ? cmd.cwd->c_str() : nullptr;
  for (int i = 0; i < 3; ++i) plan.stdio[i] = slots[i].child_fd;
  plan.extra = extra.data();
  plan.n_extra = extra.size();
  plan.new_group = cmd.new_process_group;
  plan.end_with_host = cmd.end_with_host;
  plan.host = ::getpid();
  plan.max_fd = highest_fd();

  auto started = Launcher::get().launch(plan);
  close_extra();
  for (auto& s : slots) close_quiet(s.child_fd);
  if (!started) {
    close_slots();
    return std::unexpected(os_error(started.error()));
  }
  const pid_t pid = *started;

  Child child;
  child.pid_ = pid;
  child.kill_on_drop_ = cmd.kill_on_drop;
  child.group_ = cmd.new_process_group;
  child.in_fd_ = slots[0].parent_fd;
  child.out_fd_ = slots[1].parent_fd;
  child.err_fd_ = slots[2].parent_fd;
  return child;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      kill_on_drop_(o.kill_on_drop_),
      group_(o.group_),
      guarded_(o.guarded_),
      status_(std::exchange(o.status_, std::nullopt)),
      in_fd_(std::exchange(o.in_fd_, -1)),
      out_fd_(std::exchange(o.out_fd_, -1)),
      err_fd_(std::exchange(o.err_fd_, -1)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    drop_now();
    pid_ = std::exchange(o.pid_, -1);
    kill_on_drop_ = o.kill_on_drop_;
    group_ = o.group_;
    guarded_ = o.guarded_;
    status_ = std::exchange(o.status_, std::nullopt);
    in_fd_ = std::exchange(o.in_fd_, -1);
    out_fd_ = std::exchange(o.out_fd_, -1);
    err_fd_ = std::exchange(o.err_fd_, -1);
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
      runtime::spawn_blocking_raw([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      });
    }
  }
  pid_ = -1;
  status_.reset();
}

void Child::close_fds() {
  close_quiet(in_fd_);
  close_quiet(out_fd_);
  close_quiet(err_fd_);
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  int st = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &st, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc == pid_)
    status_ = from_wait_status(st);
  else if (rc < 0)
    status_ = ExitStatus{};  // reaped elsewhere: nothing more to learn
  return status_;
}

ExitStatus Child::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  int st = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &st, 0);
  } while (rc < 0 && errno == EINTR);
  status_ = rc == pid_ ? from_wait_status(st) : ExitStatus{};
  return *status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) {
  if (auto s = try_wait()) return s;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  int pfd = pidfd_open(pid_);
  if (pfd >= 0) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left < 0) left = 0;
      pollfd p{pfd, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 1 << 30)));
      if (rc < 0 && errno == EINTR) continue;
      if (auto s = try_wait()) {
        ::close(pfd);
        return s;
      }
      if (Clock::now() >= deadline) break;
    }
    ::close(pfd);
    return std::nullopt;
  }
  // No pidfd: poll the exit test with a short, growing pause.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (auto s = try_wait()) return s;
    auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

void Child::kill() {
  if (guarded_) {
    end_tree();
    return;
  }
  if (pid_ <= 0 || try_wait()) return;
  ::kill(pid_, SIGKILL);
  wait();
}

void Child::end_tree() {
  if (pid_ > 0 && !try_wait()) {
    auto members = kill_tree(pid_);
    wait();
    std::erase(members, pid_);
    reap_members(std::move(members));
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

Output Child::communicate(std::optional<std::chrono::milliseconds> timeout, std::size_t cap,
                          const std::string& stdin_data, bool until_exit) {
  Output result;
  int exit_fd = until_exit && !status_ && pid_ > 0 ? pidfd_open(pid_) : -1;
  struct CloseExitFd {
    int& fd;
    ~CloseExitFd() { close_quiet(fd); }
  } close_exit_fd{exit_fd};
  const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  auto left_ms = [&]() -> int {
    if (!deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left + 1, 1 << 30));
  };

  std::size_t written = 0;
  if (in_fd_ >= 0) {
    if (stdin_data.empty())
      close_quiet(in_fd_);
    else
      ::fcntl(in_fd_, F_SETFL, ::fcntl(in_fd_, F_GETFL) | O_NONBLOCK);
  }

  auto take = [&](std::string& into, bool& truncated, const char* data, std::size_t n) {
    std::size_t room = into.size() < cap ? cap - into.size() : 0;
    std::size_t keep = std::min(room, n);
    into.append(data, keep);
    if (keep < n) truncated = true;
  };

  char buf[65536];
  bool timed_out = false;
  while (in_fd_ >= 0 || out_fd_ >= 0 || err_fd_ >= 0) {
    pollfd fds[4];
    int* owners[4];
    nfds_t n = 0;
    if (in_fd_ >= 0) {
      fds[n] = {in_fd_, POLLOUT, 0};
      owners[n++] = &in_fd_;
    }
    if (out_fd_ >= 0) {
      fds[n] = {out_fd_, POLLIN, 0};
      owners[n++] = &out_fd_;
    }
    if (err_fd_ >= 0) {
      fds[n] = {err_fd_, POLLIN, 0};
      owners[n++] = &err_fd_;
    }
    if (exit_fd >= 0) {
      fds[n] = {exit_fd, POLLIN, 0};
      owners[n++] = &exit_fd;
    }
    int wait_ms = left_ms();
    if (deadline && wait_ms == 0) {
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
      int& fd = *owners[i];
      if (&fd == &exit_fd) {
        if (auto s = try_wait()) {
          result.status = s;
          return result;
        }
        close_quiet(exit_fd);
        continue;
      }
      if (&fd == &in_fd_) {
        if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
          close_quiet(in_fd_);
          continue;
        }
        ssize_t w = write_keeping_off(SIGPIPE, fd, stdin_data.data() + written, stdin_data.size() - written);
        if (w > 0)
          written += static_cast<std::size_t>(w);
        else if (w < 0 && errno != EAGAIN && errno != EINTR)
          close_quiet(in_fd_);
        if (written >= stdin_data.size()) close_quiet(in_fd_);
        continue;
      }
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        if (&fd == &out_fd_)
          take(result.out, result.out_truncated, buf, static_cast<std::size_t>(r));
        else
          take(result.err, result.err_truncated, buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        close_quiet(fd);
      }
    }
  }
  if (timed_out) return result;
  if (deadline)
    result.status = wait_for(std::chrono::milliseconds(std::max(left_ms(), 0)));
  else
    result.status = wait();
  return result;
}

std::expected<Output, std::string> run(Command cmd, std::optional<std::chrono::milliseconds> deadline,
                                       std::size_t cap) {
  cmd.in = Stdio::null();
  cmd.out = Stdio::pipe();
  cmd.err = Stdio::pipe();
  auto child = spawn(cmd);
  if (!child) return std::unexpected(std::move(child.error()));
  Output out = child->communicate(deadline, cap);
  if (!out.status) child->kill_group();  // the child alone when it has no group of its own
  return out;
}

}  // namespace platform::process
