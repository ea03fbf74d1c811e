// Starting a child: the checks, the program's path, the child's descriptors and
// environment, and the guarded start.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "platform/handle.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/process_impl.hpp"
#include "platform/try.hpp"

extern char** environ;

namespace platform::process {
namespace fs = std::filesystem;

namespace {

const char* const kNulError = "nul byte found in provided data";

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Descriptors 0-2 are the child's targets; a source in that range could be overwritten by
// an earlier dup2, so sources are moved above it.
unique_fd above_stdio(unique_fd fd) {
  if (!fd || fd.get() > 2) return fd;
  unique_fd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  int saved = errno;
  fd.reset();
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

// One standard stream of the child being prepared.
struct Slot {
  unique_fd child_fd;   // handed to the child (closed in the parent after the start)
  unique_fd parent_fd;  // our end of a pipe
};

std::expected<Slot, std::string> prepare(const Stdio& s, bool is_input) {
  Slot slot;
  switch (s.kind) {
    case Stdio::Kind::Inherit:
      return slot;
    case Stdio::Kind::Null:
      slot.child_fd = unique_fd(::open("/dev/null", (is_input ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      break;
    case Stdio::Kind::Fd:
      slot.child_fd = unique_fd(::fcntl(s.fd, F_DUPFD_CLOEXEC, 3));
      break;
    case Stdio::Kind::File: {
      if (has_nul(s.file.native())) return std::unexpected(std::string(kNulError));
      int flags = O_CLOEXEC | (is_input ? O_RDONLY : (O_WRONLY | O_CREAT | (s.append ? O_APPEND : O_TRUNC)));
      slot.child_fd = unique_fd(::open(s.file.c_str(), flags, s.file_mode));
      break;
    }
    case Stdio::Kind::Pipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
      unique_fd read_end(p[0]), write_end(p[1]);
      slot.child_fd = std::move(is_input ? read_end : write_end);
      slot.parent_fd = above_stdio(std::move(is_input ? write_end : read_end));
      if (!slot.parent_fd) return std::unexpected(os_error(errno));
      break;
    }
  }
  if (!slot.child_fd) return std::unexpected(os_error(errno));
  slot.child_fd = above_stdio(std::move(slot.child_fd));
  if (!slot.child_fd) return std::unexpected(os_error(errno));
  return slot;
}

// What the guard reports on descriptor 3: the errno of a program it could not start, or
// none once the program runs (the pipe closes without data).
std::optional<int> start_report(int fd) {
  int err = 0;
  std::size_t got = 0;
  while (got < sizeof err) {
    const ssize_t n =
        retry_on_eintr([&] { return ::read(fd, reinterpret_cast<char*>(&err) + got, sizeof err - got); });
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof err) return err;
  return std::nullopt;
}

int highest_fd() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 65535;
  return static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
}

}  // namespace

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
  unique_fd report_read(report[0]), report_write(report[1]);
  // What escapes a guard lands here rather than on init, where end_strays finds it.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  Command outer = cmd;
  outer.guarded = false;
  outer.program = guard->string();
  outer.args = {program, cmd.program};
  outer.args.insert(outer.args.end(), cmd.args.begin(), cmd.args.end());
  outer.pass_fds = {report_write.get()};
  auto child = spawn(outer);
  report_write.reset();
  if (!child) return child;
  const auto start_error = start_report(report_read.get());
  report_read.reset();
  if (start_error) {
    child->wait();
    return std::unexpected(os_error(*start_error));
  }
  return child;
}

// Texts that cannot reach the child whole: a NUL would cut them.
std::expected<void, std::string> check_texts(const Command& cmd) {
  if (has_nul(cmd.program)) return std::unexpected(std::string(kNulError));
  for (const auto& a : cmd.args)
    if (has_nul(a)) return std::unexpected(std::string(kNulError));
  for (const auto& [k, v] : cmd.env_set)
    if (has_nul(k) || has_nul(v) || k.find('=') != std::string::npos)
      return std::unexpected(std::string(kNulError));
  if (cmd.cwd && has_nul(cmd.cwd->native())) return std::unexpected(std::string(kNulError));
  return {};
}

std::expected<std::array<Slot, 3>, std::string> prepare_stdio(const Command& cmd) {
  std::array<Slot, 3> slots;
  const Stdio* specs[3] = {&cmd.in, &cmd.out, &cmd.err};
  for (int i = 0; i < 3; ++i) slots[i] = PLATFORM_TRY(prepare(*specs[i], i == 0));
  return slots;
}

// Descriptors handed on at 3, 4, ...: moved above that range first, so that placing one
// never overwrites another that is still to be placed.
std::expected<std::vector<unique_fd>, std::string> prepare_passed(const std::vector<int>& pass_fds) {
  std::vector<unique_fd> extra;
  for (int fd : pass_fds) {
    unique_fd moved(::fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(3 + pass_fds.size())));
    if (!moved) return std::unexpected(os_error(errno));
    extra.push_back(std::move(moved));
  }
  return extra;
}

// The C arrays of the start: they point into `cmd` and `env`, which outlive them.
struct Arrays {
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<int> extra;
};

Arrays arrays(const Command& cmd, std::vector<std::string>& env, const std::vector<unique_fd>& extra) {
  Arrays a;
  a.argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& arg : cmd.args) a.argv.push_back(const_cast<char*>(arg.c_str()));
  a.argv.push_back(nullptr);
  for (auto& e : env) a.envp.push_back(e.data());
  a.envp.push_back(nullptr);
  for (const auto& fd : extra) a.extra.push_back(fd.get());
  return a;
}

detail::Plan make_plan(const Command& cmd, const std::string& program, Arrays& a,
                       const std::array<Slot, 3>& slots) {
  detail::Plan plan;
  plan.path = program.c_str();
  plan.argv = a.argv.data();
  plan.envp = a.envp.data();
  plan.cwd = cmd.cwd ? cmd.cwd->c_str() : nullptr;
  for (int i = 0; i < 3; ++i) plan.stdio[i] = slots[i].child_fd.get();
  plan.extra = a.extra.data();
  plan.n_extra = a.extra.size();
  plan.new_group = cmd.new_process_group;
  plan.end_with_host = cmd.end_with_host;
  plan.host = ::getpid();
  plan.max_fd = highest_fd();
  return plan;
}

}  // namespace

std::expected<Child, std::string> spawn(const Command& cmd) {
  PLATFORM_TRY(check_texts(cmd));
  std::vector<std::string> env = child_environment(cmd);
  // A name is searched on the PATH the child will see.
  auto program = search_path(cmd.program, env_lookup(env, "PATH", "/bin:/usr/bin"));
  if (!program) return std::unexpected(os_error(program.error()));
  if (cmd.guarded) {
    auto guarded = spawn_guarded(cmd, *program);
    if (guarded) guarded->guarded_ = true;
    return guarded;
  }

  auto slots = PLATFORM_TRY(prepare_stdio(cmd));
  auto extra = PLATFORM_TRY(prepare_passed(cmd.pass_fds));
  Arrays a = arrays(cmd, env, extra);
  detail::Plan plan = make_plan(cmd, *program, a, slots);
  auto started = detail::launch(plan);
  extra.clear();
  for (auto& s : slots) s.child_fd.reset();
  if (!started) return std::unexpected(os_error(started.error()));

  Child child;
  child.pid_ = *started;
  child.kill_on_drop_ = cmd.kill_on_drop;
  child.group_ = cmd.new_process_group;
  child.in_fd_ = std::move(slots[0].parent_fd);
  child.out_fd_ = std::move(slots[1].parent_fd);
  child.err_fd_ = std::move(slots[2].parent_fd);
  return child;
}

}  // namespace platform::process
