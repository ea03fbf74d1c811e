#include "support/support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/paths.hpp"

namespace testing_support {

fs::path source_dir() { return QUORBIN_SOURCE_DIR; }
fs::path binary_dir() { return QUORBIN_BINARY_DIR; }

// A name used before gives the same folder again with its contents, because create_directories
// accepts one that exists.
fs::path make_dir(const std::string& name) {
  auto p = sandbox() / "dirs" / name;
  fs::create_directories(p);
  return p;
}

// A bare file name has no parent to create. Binary mode keeps the bytes exact, and truncation
// drops the old content.
void write_file(const fs::path& p, std::string_view data) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be read gives an empty string, so a test that must tell missing from empty
// has to check existence itself.
std::string read_file(const fs::path& p) {
  return platform::paths::read_whole_file(p).value_or(std::string());
}

void write_script(const fs::path& p, std::string_view text) {
  write_file(p, text);
  ::chmod(p.c_str(), 0755);
}

const fs::path& stub_bin() {
  // The static runs its initialiser once, so PATH gets the folder a single time. After set_path()
  // has replaced PATH, a later call does not put the folder back.
  static const fs::path dir = [] {
    auto d = sandbox() / "stub-bin";
    fs::create_directories(d);
    const char* old = std::getenv("PATH");
    // With PATH=/usr/bin the result is "<sandbox>/stub-bin:/usr/bin". The fallback lets stub
    // scripts find the system's tools when PATH is unset.
    std::string path = d.string() + ":" + (old ? old : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
    return d;
  }();
  return dir;
}

void add_stub(const std::string& name, std::string_view script_text) {
  write_script(stub_bin() / name, script_text);
}

std::string set_path(const std::string& value) {
  const char* old = std::getenv("PATH");
  std::string prev = old ? old : "";
  ::setenv("PATH", value.c_str(), 1);
  return prev;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check catches a condition that came true during the final sleep; with a limit of zero
  // it is the only check.
  return cond();
}

std::optional<ProcessStat> process_stat(pid_t pid) {
  auto s = platform::paths::read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!s) return std::nullopt;
  // The name (2nd field) may hold spaces and parentheses: the fields go on after the last ')'.
  auto close = s->rfind(')');
  // For "42 (a) b) S 1 ..." the last ')' is the one after b, and two characters further stands the
  // state S.
  if (close == std::string::npos || close + 2 >= s->size()) return std::nullopt;
  std::istringstream fields(s->substr(close + 2));
  ProcessStat st;
  std::string f;
  fields >> st.state;
  // The start time is the 22nd field; the state was the 3rd.
  for (int i = 4; i <= 22 && fields >> f; ++i)
    if (i == 22) st.start_time = f;
  // Text that ends before the 22nd field counts as no process, so callers never compare an empty
  // start time.
  if (st.start_time.empty()) return std::nullopt;
  return st;
}

pid_t ended_process_id() {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and stream buffers copied from the test process.
  if (pid == 0) ::_exit(0);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return pid;
}

WaitingChild::WaitingChild() : pid_(::fork()) {
  if (pid_ == 0) {
    // pause() returns after a handled signal, so the loop keeps the child from leaving the
    // constructor and running on as a second test process.
    for (;;) ::pause();
  }
}
void WaitingChild::stop() {
  // Makes a second stop() harmless, and keeps kill() from getting -1 after a failed fork, which
  // would signal all processes this user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool process_gone(pid_t pid) {
  auto st = process_stat(pid);
  return !st || st->state == 'Z';
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool ends(int fd) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 60'000);
  } while (rc < 0 && errno == EINTR);
  // poll also reports a hang-up nobody asked for, which is how a pipe closed by its last writer
  // ends the wait.
  return rc == 1;
}

int processes_alive_together(const std::vector<std::string>& markers) {
  std::vector<std::pair<pid_t, std::string>> seen;  // pid and start time
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    auto st = process_stat(pid);
    if (!st || st->state == 'Z') continue;
    auto cmd = platform::paths::read_whole_file(it->path() / "cmdline");
    if (!cmd) continue;
    // The guard a program runs under carries the program's command line: only the program counts.
    if (fs::path(cmd->c_str()).filename() == "quorbin-run-guard") continue;
    // The break counts a process once even if it holds several markers. Arguments are separated by
    // NUL bytes, so a marker with a space in it does not match across two of them.
    for (const auto& m : markers)
      if (cmd->find(m) != std::string::npos) {
        seen.emplace_back(pid, st->start_time);
        break;
      }
  }
  // The scan takes time: a process seen early may have ended before one seen later began.
  // Each one still alive (same start time) now was alive over the whole span since it was
  // seen, so all those counted were alive together when the scan's last one was read.
  int n = 0;
  for (const auto& [pid, started] : seen) {
    auto st = process_stat(pid);
    // A different start time means the id has passed to another process.
    if (st && st->state != 'Z' && st->start_time == started) ++n;
  }
  return n;
}

std::string planted_name(Planted kind) {
  switch (kind) {
    case Planted::fifo:
      return "Fifo";
    case Planted::link:
      return "LinkToAnotherFile";
    case Planted::hard_link:
      return "HardLinkToAnotherFile";
    case Planted::folder:
      return "Folder";
    case Planted::other_users_file:
      return "AnotherUsersFile";
  }
  return "Unknown";
}

bool plant(Planted kind, const fs::path& p, const fs::path& victim) {
  // Checked before the first write, so a false return leaves nothing behind.
  if (kind == Planted::other_users_file && ::geteuid() != 0) return false;
  // The victim comes first because a hard link needs an existing file.
  write_file(victim, "keep");
  switch (kind) {
    case Planted::fifo:
      if (::mkfifo(p.c_str(), 0666) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
      break;
    case Planted::link:
      fs::create_symlink(victim, p);
      break;
    case Planted::hard_link:
      fs::create_hard_link(victim, p);
      break;
    case Planted::folder:
      fs::create_directory(p);
      break;
    case Planted::other_users_file:
      write_file(p, "keep");
      // Set explicitly, since the umask may have narrowed the mode at creation.
      fs::permissions(p, fs::perms(0666));
      if (::chown(p.c_str(), 65534, 65534) != 0)
        throw std::system_error(errno, std::generic_category(), "chown");
      break;
  }
  return true;
}

// `step` must not throw: an exception that leaves a thread's function ends the process.
bool returns_in_time(const std::function<void()>& step, const std::optional<fs::path>& fifo,
                     std::chrono::milliseconds limit) {
  std::promise<void> done;
  auto returned = done.get_future();
  std::thread runner([&] {
    step();
    done.set_value();
  });
  if (returned.wait_for(limit) == std::future_status::ready) {
    runner.join();
    return true;
  }
  int reader = -1;
  if (fifo) {
    // A non-blocking open for reading succeeds without a writer and releases one that is blocked
    // in open. The descriptor stays open until the join, so the released writer still has a
    // reader.
    reader = ::open(fifo->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ::unlink(fifo->c_str());
  }
  runner.join();
  if (reader >= 0) ::close(reader);
  return false;
}

int processes_with(const std::string& marker) { return processes_alive_together({marker}); }

void RecordingChannel::send(std::string json_text) {
  std::lock_guard l(m_);
  messages_.push_back(std::move(json_text));
}
std::vector<std::string> RecordingChannel::messages() const {
  std::lock_guard l(m_);
  return messages_;
}

void RecordingAppHandle::emit(std::string_view event, std::string payload_json) {
  std::lock_guard l(m_);
  events_.emplace_back(std::string(event), std::move(payload_json));
}
std::expected<fs::path, std::string> RecordingAppHandle::app_cache_dir() {
  return sandbox() / "cache" / "com.quorai.code";
}
bool RecordingAppHandle::eval_in_window(std::string_view label, std::string script) {
  // A refused script is not recorded. The flag is read outside the lock, so set it before other
  // threads use the handle.
  if (!has_main_window || label != "main") return false;
  std::lock_guard l(m_);
  scripts_.emplace_back(std::string(label), std::move(script));
  return true;
}
std::vector<std::pair<std::string, std::string>> RecordingAppHandle::events() const {
  std::lock_guard l(m_);
  return events_;
}
std::vector<std::pair<std::string, std::string>> RecordingAppHandle::scripts() const {
  std::lock_guard l(m_);
  return scripts_;
}

}  // namespace testing_support
