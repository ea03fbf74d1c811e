// quorbin-run-guard: runs one program (a step of run_native_code, the model server) and
// makes sure that nothing it started outlives it.
//
//   quorbin-run-guard PATH ARGV0 [ARGS...]     (descriptor 3: the start report)
//
// The guard is a child subreaper: whatever the program starts, a background job, a double
// fork or a `setsid` escapee, is reparented to the guard when its own parent ends. When
// the program ends, or the guard is told to stop (SIGTERM from the host at the time limit,
// or the host's death), the guard kills every process left below it and reaps them all.
// It then exits as the program did: the same exit code, or the same signal.
//
// Everything below the program carries a mark: a hard RLIMIT_LOCKS one lower than the
// guard's own (a limit the kernel no longer enforces). No unprivileged process can raise a
// hard limit again, so when a program kills its guard, the host knows what of it lands on
// the host (platform::process::end_strays).
//
// Descriptor 3 receives the errno of a program that could not be started (4 bytes); it
// closes without data once the program runs. Standard input, output and error, the
// environment and the working folder are passed on unchanged.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/handle.hpp"
#include "platform/os.hpp"

namespace {

constexpr int kReportFd = 3;

// The guard's children as the kernel lists them; a scan of /proc where that list is missing.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  const std::string list = "/proc/" + std::to_string(self) + "/task/" + std::to_string(self) + "/children";
  if (FILE* f = std::fopen(list.c_str(), "re")) {
    long pid;
    while (std::fscanf(f, "%ld", &pid) == 1) out.push_back(static_cast<pid_t>(pid));
    std::fclose(f);
    return out;
  }
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string stat_path = std::string("/proc/") + e->d_name + "/stat";
    FILE* f = std::fopen(stat_path.c_str(), "re");
    if (!f) continue;
    char buf[512];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "pid (name) state ppid ...": the name may hold anything, so read from its last ')'.
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    long ppid = 0;
    if (close && std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
      out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

// Kills everything below the guard and reaps it. An orphan is reparented to the guard
// before its parent can be reaped, so once no child is left, no descendant is left.
void end_all(pid_t program, int& program_status, bool& have_status) {
  if (program > 0) ::kill(-program, SIGKILL);  // its group first, in one go
  for (;;) {
    const std::vector<pid_t> kids = children();
    for (pid_t k : kids) ::kill(k, SIGKILL);
    int st = 0;
    const pid_t r = ::waitpid(-1, &st, kids.empty() ? WNOHANG : 0);
    if (r < 0 && errno == ECHILD) return;
    if (r == program && !have_status) {
      program_status = st;
      have_status = true;
    }
  }
}

void mark_program() {
  rlimit locks{};
  if (::getrlimit(RLIMIT_LOCKS, &locks) != 0 || locks.rlim_max == 0) return;
  locks.rlim_max -= 1;
  if (locks.rlim_cur > locks.rlim_max) locks.rlim_cur = locks.rlim_max;
  ::setrlimit(RLIMIT_LOCKS, &locks);
}

[[noreturn]] void exit_like(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  // The same signal ends the guard, without a core file of the guard's own.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void report(int err) { (void)!::write(kReportFd, &err, sizeof err); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: quorbin-run-guard PATH ARGV0 [ARGS...]\n", stderr);
    return 2;
  }
  // The host started the guard with a parent-death SIGKILL; a catchable signal instead lets
  // the guard end the program's processes when the host ends.
  const pid_t host = ::getppid();
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
    report(errno);
    return 127;
  }
  if (::getppid() != host) return 127;
  ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);

  sigset_t wanted, old;
  sigemptyset(&wanted);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&wanted, sig);
  ::sigprocmask(SIG_BLOCK, &wanted, &old);

  // The program starts only once the guard has let go of the start report: a program that
  // stops its guard at once must not leave the host waiting for the report's end.
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) {
    report(errno);
    return 127;
  }
  platform::unique_fd go_read(go[0]), go_write(go[1]);
  const pid_t guard = ::getpid();
  const pid_t program = ::fork();
  if (program < 0) {
    report(errno);
    return 127;
  }
  if (program == 0) {
    go_write.reset();
    char byte;
    platform::retry_on_eintr([&] { return ::read(go_read.get(), &byte, 1); });
    go_read.reset();
    // Its own group, so that what it signals as a group never reaches the guard.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != guard) ::_exit(127);
    mark_program();
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    std::vector<char*> args{argv[2]};
    for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(argv[1], args.data());
    report(errno);
    ::_exit(127);
  }
  ::close(kReportFd);
  go_read.reset();
  go_write.reset();

  int status = 0;
  bool have_status = false;
  while (!have_status) {
    siginfo_t info{};
    if (::sigwaitinfo(&wanted, &info) < 0) continue;
    if (info.si_signo != SIGCHLD) break;  // the host stops the run
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(-1, &st, WNOHANG)) > 0) {
      if (r == program) {
        status = st;
        have_status = true;
      }
    }
  }
  end_all(program, status, have_status);
  exit_like(have_status ? status : (SIGKILL & 0x7f));
}
