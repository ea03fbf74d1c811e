// Ending a tree of processes: the stop-then-kill walk, the reaping of what lands here, and
// the sweep of what guarded programs left on this process.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/handle.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/process_impl.hpp"

namespace platform::process {
using detail::Clock;

namespace {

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
  c_ptr<DIR, ::closedir> d(::opendir(base.c_str()));
  if (!d) return out;
  bool listed = false;
  while (dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] == '.') continue;
    auto text = paths::read_whole_file(base + "/" + e->d_name + "/children");
    if (!text) continue;
    listed = true;
    read_ids(*text, out);
  }
  d.reset();
  if (listed) return out;
  c_ptr<DIR, ::closedir> all(::opendir("/proc"));
  if (!all) return out;
  while (dirent* e = ::readdir(all.get())) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    if (parent_of(e->d_name) == pid) out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
  }
  return out;
}

// The hard limit that guards lower by one for their programs: a process can lower a hard
// limit but never raise it again without privilege, so whatever a program starts carries
// it. File locks are the limit: the kernel has not enforced it since Linux 2.4.
constexpr auto kMarkLimit = RLIMIT_LOCKS;

bool marked(pid_t pid, rlim_t own) {
  struct rlimit l {};
  return ::prlimit(pid, kMarkLimit, nullptr, &l) == 0 && l.rlim_max < own;
}

}  // namespace

namespace detail {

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

}  // namespace detail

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
    detail::reap_members(std::move(members));
  }
}

}  // namespace platform::process
