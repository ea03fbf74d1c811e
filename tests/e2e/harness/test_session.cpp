// quorbin-test-session PROGRAM [ARGS...]
//
// Runs one test program inside a session of its own and fails it when anything it started
// outlives it. Without a session bus, every GTK/WebKit start autolaunches one (dbus-launch,
// a bus, the accessibility bus launcher, its bus and registry) that serves the display and
// stays; so the program gets a private bus (DBUS_SESSION_BUS_ADDRESS), ended after it. The
// session is a child subreaper: whatever the program starts and leaves (double forks and
// setsid included) is reparented here, so waitpid(-1) tells exactly whether anything is
// left. After the program ends and the bus is ended, everything must end within a grace
// period; what is still running then is named, killed, and the exit status is 1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The accessibility bus launcher notices that its bus is gone well before this.
constexpr auto kGrace = 10s;
volatile pid_t g_program = -1;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "quorbin-test-session: %s\n", what.c_str());
  std::exit(2);
}

// The bus's address, read from --print-address; the daemon runs in a process group of its own
// with its output discarded (it complains about fd limits when not root, which is noise here).
pid_t start_bus(std::string& address) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::dup2(fds[1], 3);  // dup2 clears close-on-exec
    ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--nosyslog",
             "--print-address=3", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (address.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    address.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (address.find('\n') == std::string::npos)
    die("dbus-daemon gave no address (is it installed? scripts/setup installs it)");
  address.resize(address.find('\n'));
  return pid;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Our live children, found by their parent field: until we reap them no other process can
// take their ids, so the list cannot name a stranger.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == ::getpid() && state != 'Z') out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

std::string describe(pid_t pid) {
  std::string cmd = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : cmd)
    if (c == '\0') c = ' ';
  if (cmd.size() > 160) cmd = cmd.substr(0, 160) + "...";
  return std::to_string(pid) + " " + cmd;
}

// Reaps every ended child; true once none is left at all.
bool reap_all() {
  for (;;) {
    const pid_t r = ::waitpid(-1, nullptr, WNOHANG);
    if (r > 0) continue;
    return r < 0 && errno == ECHILD;
  }
}

// Waits (on SIGCHLD, never by polling the clock) until no child is left or `until` passes.
bool all_ended_by(std::chrono::steady_clock::time_point until) {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  for (;;) {
    if (reap_all()) return true;
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= 0s) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ::sigtimedwait(&chld, nullptr, &ts);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: quorbin-test-session PROGRAM [ARGS...]");
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) die("cannot become a child subreaper");
  // SIGCHLD stays blocked here and is waited for; the program gets the usual mask back.
  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, &old);

  std::string address;
  const pid_t bus = start_bus(address);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_PID");

  const pid_t program = ::fork();
  if (program < 0) die("fork failed");
  if (program == 0) {
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "quorbin-test-session: cannot run %s: %s\n", argv[1], std::strerror(errno));
    ::_exit(127);
  }
  // A stop asked of the session (ctest's time-out, ^C) goes to the program.
  g_program = program;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction sa {};
    sa.sa_handler = [](int s) { ::kill(g_program, s); };
    ::sigaction(sig, &sa, nullptr);
  }

  // Orphans that end meanwhile are reaped as they go, as an init would.
  int status = 0;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(-1, &st, 0);
    if (r == program) {
      status = st;
      break;
    }
    if (r < 0 && errno != EINTR) die("lost the program");
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  // The bus goes with the program; the accessibility bus it activated follows on its own.
  ::kill(bus, SIGTERM);
  if (all_ended_by(std::chrono::steady_clock::now() + kGrace)) return code;

  std::fprintf(stderr, "quorbin-test-session: still running %lld s after the test ended:\n",
               static_cast<long long>(std::chrono::seconds(kGrace).count()));
  // Killing one may hand us its own children: repeat until nothing is left.
  for (int round = 0; round < 20; ++round) {
    for (pid_t pid : children()) {
      std::fprintf(stderr, "  %s\n", describe(pid).c_str());
      ::kill(pid, SIGKILL);
    }
    if (all_ended_by(std::chrono::steady_clock::now() + 5s)) break;
  }
  return 1;
}
