// Child processes: real programs, real pipes, real process groups.
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "platform/paths.hpp"
#include "support/support.hpp"

namespace proc = platform::process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::make_dir;
using testing_support::process_gone;
using testing_support::read_file;
using testing_support::wait_until;
using testing_support::write_script;

namespace {

// The script text is the argument of -c, and all other settings keep their defaults. Scripts whose
// process is later signalled say `exec sleep`, so that sleep replaces the shell and the child's
// pid is the sleeper itself, not a shell waiting for it.
proc::Command sh(std::string script) {
  proc::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

// Takes the command by value, so the caller's copy stays as it was. Standard input is left alone:
// a test that feeds data must set `in` to a pipe itself.
proc::Command piped(proc::Command c) {
  c.out = proc::Stdio::pipe();
  c.err = proc::Stdio::pipe();
  return c;
}

// Reads one line from a pipe descriptor (the test's own children only).
std::string read_line(int fd) {
  std::string line;
  // One byte per read, so nothing behind the newline is taken from the pipe. End of file and a
  // read error end the line too, which makes an empty result ambiguous: an empty line or no line
  // at all.
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// A forked copy of the test process stands in for the host: it starts `sleep 300` and
// reports the child's pid. The caller ends the stand-in.
pid_t start_in_stand_in(bool end_with_host, pid_t& stand_in) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  // If fork fails, stand_in is -1 and the code below still holds: with the write end closed the
  // read meets end of file, the line is empty and the result is -1.
  stand_in = ::fork();
  if (stand_in == 0) {
    ::close(p[0]);
    proc::Command c;
    c.program = "sleep";
    c.args = {"300"};
    c.end_with_host = end_with_host;
    // Switched off so that the handle's own kill plays no part and end_with_host alone decides
    // what becomes of the sleeper.
    c.kill_on_drop = false;
    auto child = proc::spawn(c);
    const std::string line = (child ? std::to_string(child->pid()) : std::string("-1")) + "\n";
    (void)!::write(p[1], line.data(), line.size());
    // Keeps the copy from returning into the test code it was forked from, and keeps the handle
    // and the thread that started the sleeper alive. pause returns after a handled signal, hence
    // the loop.
    for (;;) ::pause();
  }
  ::close(p[1]);
  const std::string line = read_line(p[0]);
  ::close(p[0]);
  return line.empty() ? -1 : std::stoi(line);
}

using testing_support::ends;
using testing_support::open_pidfd;

}  // namespace

TEST(Process, ExitCodeAndSignal) {
  auto c = proc::spawn(sh("exit 3"));
  ASSERT_TRUE(c) << c.error();
  auto st = c->wait();
  EXPECT_EQ(st.code, 3);
  EXPECT_FALSE(st.success());
  EXPECT_EQ(st.to_string(), "exit status: 3");

  auto ok = proc::spawn(sh("exit 0"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->wait().success());

  // `$$` is the shell's own pid, so the shell dies by the signal instead of exiting. Such a status
  // carries a signal and no code.
  auto s = proc::spawn(sh("kill -TERM $$"));
  ASSERT_TRUE(s);
  auto sst = s->wait();
  EXPECT_FALSE(sst.code.has_value());
  EXPECT_EQ(sst.signal, SIGTERM);
  EXPECT_EQ(sst.to_string(), "signal: 15 (SIGTERM)");
}

TEST(Process, ExitStatusTexts) {
  struct Case {
    // The initialisers below give exit code, signal and core-dump flag in that order. Code and
    // signal exclude each other here, and of the four rows only code 0 counts as success.
    proc::ExitStatus status;
    std::string text;
    bool success;
  } cases[] = {
      {{0, std::nullopt, false}, "exit status: 0", true},
      {{101, std::nullopt, false}, "exit status: 101", false},
      {{std::nullopt, SIGKILL, false}, "signal: 9 (SIGKILL)", false},
      {{std::nullopt, SIGSEGV, true}, "signal: 11 (SIGSEGV) (core dumped)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.to_string(), c.text);
    EXPECT_EQ(c.status.success(), c.success) << c.text;
  }
}

TEST(Process, StartErrorsAreOsTexts) {
  auto dir = make_dir("errs");
  testing_support::write_file(dir / "plain.txt", "not a program");
  struct Case {
    std::string program;
    std::optional<fs::path> cwd;
    std::string error;
  } cases[] = {
      {"quorbin-no-such-program-x", std::nullopt, "No such file or directory (os error 2)"},
      {"/nonexistent/bin/tool", std::nullopt, "No such file or directory (os error 2)"},
      {(dir / "plain.txt").string(), std::nullopt, "Permission denied (os error 13)"},
      {"/bin/sh", dir / "missing-folder", "No such file or directory (os error 2)"},
      {std::string("/bin/s\0h", 8), std::nullopt, "nul byte found in provided data"},
  };
  // The last row gives its length, 8, explicitly: built from the bare literal, the string would
  // stop at the nul byte and become "/bin/s".
  for (const auto& tc : cases) {
    proc::Command c;
    c.program = tc.program;
    // With these arguments /bin/sh would start and succeed, so the error in the missing-folder row
    // can come only from the working folder.
    c.args = {"-c", "true"};
    c.cwd = tc.cwd;
    auto r = proc::spawn(c);
    ASSERT_FALSE(r) << tc.program;
    EXPECT_EQ(r.error(), tc.error) << tc.program;
  }
}

TEST(Process, BadInterpreterIsAStartError) {
  auto dir = make_dir("interp");
  // The tool itself exists; what is missing is the interpreter on its first line, which the kernel
  // looks for only at exec. That late failure must still come back from spawn as an error, not as
  // a child with an exit code.
  write_script(dir / "tool", "#!/nonexistent/interpreter\n");
  proc::Command c;
  c.program = (dir / "tool").string();
  auto r = proc::spawn(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

// A start that fails at any step gives back every descriptor it opened on the way: as many
// are open afterwards as before (nothing else in this process opens any meanwhile).
TEST(Process, AFailedStartKeepsNoDescriptor) {
  auto dir = make_dir("failed-start");
  write_script(dir / "tool", "#!/nonexistent/interpreter\n");
  const std::string tool = (dir / "tool").string();
  struct Case {
    const char* step;
    std::string program;
    proc::Stdio err;
    std::vector<int> pass_fds;
    bool guarded;
  } cases[] = {
      {"a stream", "/bin/sh", proc::Stdio::to_file(dir / "missing" / "err.log"), {}, false},
      {"a handed-on descriptor", "/bin/sh", proc::Stdio::pipe(), {0, 987}, false},
      {"the exec", tool, proc::Stdio::pipe(), {0}, false},
      {"the guarded program", tool, proc::Stdio::pipe(), {}, true},
  };
  auto open_count = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  for (const auto& tc : cases) {
    const std::size_t before = open_count();
    proc::Command c = sh("true");
    c.program = tc.program;
    c.in = proc::Stdio::pipe();
    c.out = proc::Stdio::pipe();
    c.err = tc.err;
    c.pass_fds = tc.pass_fds;
    c.guarded = tc.guarded;
    auto r = proc::spawn(c);
    ASSERT_FALSE(r) << tc.step;
    EXPECT_EQ(open_count(), before) << tc.step << ": " << r.error();
  }
}

TEST(Process, CommunicateReadsBothLargeStreamsAtOnce) {
  // Standard error is filled first: reading standard output to its end first would hang.
  auto c = proc::spawn(
      piped(sh("head -c 200000 /dev/zero | tr '\\0' e >&2; head -c 200000 /dev/zero | tr '\\0' o")));
  ASSERT_TRUE(c) << c.error();
  auto out = c->communicate(30s);
  ASSERT_TRUE(out.status.has_value()) << "communicate timed out";
  EXPECT_TRUE(out.status->success());
  EXPECT_EQ(out.out, std::string(200000, 'o'));
  EXPECT_EQ(out.err, std::string(200000, 'e'));
  EXPECT_FALSE(out.out_truncated);
  EXPECT_FALSE(out.err_truncated);
}

TEST(Process, CapKeepsPrefixAndReadsOn) {
  auto c = proc::spawn(piped(sh("head -c 300000 /dev/zero | tr '\\0' x; echo -n short >&2")));
  ASSERT_TRUE(c);
  // The cap holds for each stream by itself: 1000 of 300000 bytes are kept from standard output,
  // while the 5 bytes on standard error fit whole. The other 299000 must still be read and
  // dropped, or the full pipe would block the writer and no status would come.
  auto out = c->communicate(30s, 1000);
  ASSERT_TRUE(out.status.has_value());
  EXPECT_TRUE(out.status->success()) << "the writer must not be blocked by the cap";
  EXPECT_EQ(out.out, std::string(1000, 'x'));
  EXPECT_TRUE(out.out_truncated);
  EXPECT_EQ(out.err, "short");
  EXPECT_FALSE(out.err_truncated);
}

TEST(Process, StdinDataIsWrittenWhileOutputIsRead) {
  std::string data;
  // The repeating alphabet makes a gap in the middle visible, where a single repeated letter would
  // show only a wrong length. Losing a 4096-byte block, for example, shifts what follows by 14
  // letters.
  for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + i % 26);
  auto cmd = piped(sh("cat"));
  cmd.in = proc::Stdio::pipe();
  auto c = proc::spawn(cmd);
  ASSERT_TRUE(c);
  // cat answers while it reads. Writing all 300000 bytes before reading would hang once cat blocks
  // on its full output and stops taking input. It also ends only at end of file, so the input pipe
  // has to be closed after the data.
  auto out = c->communicate(30s, SIZE_MAX, data);
  ASSERT_TRUE(out.status.has_value());
  EXPECT_EQ(out.out, data);
}

TEST(Process, StdinReaderThatQuitsDoesNotKillHost) {
  auto cmd = piped(sh("exec 0<&-; echo gone"));
  cmd.in = proc::Stdio::pipe();
  auto c = proc::spawn(cmd);
  ASSERT_TRUE(c);
  // The shell closes its own standard input, so the pipe loses its reader. One MiB is more than a
  // pipe holds by default, so the write cannot simply vanish into the buffer: it meets a broken
  // pipe, where an unhandled SIGPIPE would end the test process.
  auto out = c->communicate(30s, SIZE_MAX, std::string(1 << 20, 'z'));
  ASSERT_TRUE(out.status.has_value());
  EXPECT_EQ(out.out, "gone\n");
}

TEST(Process, CommunicateTimeoutLeavesChildRunning) {
  auto c = proc::spawn(piped(sh("echo started; exec sleep 30")));
  ASSERT_TRUE(c);
  auto out = c->communicate(300ms);
  EXPECT_FALSE(out.status.has_value());
  EXPECT_EQ(out.out, "started\n");
  EXPECT_FALSE(c->try_wait().has_value());
  EXPECT_EQ(::kill(c->pid(), 0), 0);
  c->kill();
  // Asked once, without polling: kill has to have reaped the child by the time it returns.
  auto st = c->try_wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(st->to_string(), "signal: 9 (SIGKILL)");
}

TEST(Process, WaitForAndTryWait) {
  auto c = proc::spawn(sh("exec sleep 30"));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->try_wait().has_value());
  EXPECT_FALSE(c->wait_for(100ms).has_value());
  c->kill();
  c->kill();  // already ended: nothing happens
  EXPECT_EQ(c->wait().signal, SIGKILL);

  auto quick = proc::spawn(sh("exit 5"));
  ASSERT_TRUE(quick);
  auto st = quick->wait_for(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 5);
  EXPECT_EQ(quick->try_wait()->code, 5);  // remembered once reaped
}

TEST(Process, KillGroupReachesGrandchildren) {
  // The shell starts the grandchild, reports its pid through `$!` and then stays in `wait`, so
  // both processes are alive when the group is killed.
  auto cmd = sh("sleep 300 & echo $!; wait");
  cmd.out = proc::Stdio::pipe();
  cmd.new_process_group = true;
  auto c = proc::spawn(cmd);
  ASSERT_TRUE(c);
  // The child leads a group of its own. If it had stayed in the test's group, a signal to the
  // group would hit the test process too.
  EXPECT_EQ(::getpgid(c->pid()), c->pid());
  pid_t grandchild = std::stoi(read_line(c->stdout_fd()));
  ASSERT_GT(grandchild, 0);
  ASSERT_FALSE(process_gone(grandchild));
  c->kill_group();
  // The direct child is reaped by the call itself. The grandchild is not this process's child and
  // is reaped elsewhere, so its end is polled for.
  EXPECT_TRUE(c->try_wait().has_value());
  EXPECT_TRUE(wait_until([&] { return process_gone(grandchild); }));
}

TEST(Process, DroppedHandleKillsItsProcess) {
  pid_t pid;
  {
    auto c = proc::spawn(sh("exec sleep 300"));
    ASSERT_TRUE(c);
    pid = c->pid();
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  // Killed and reaped by the handle itself, so the pid is gone at once.
  EXPECT_TRUE(process_gone(pid));

  // Moving the handle moves the duty.
  proc::Child outer;
  {
    auto c = proc::spawn(sh("exec sleep 300"));
    ASSERT_TRUE(c);
    // The emptied `c` is destroyed at the closing brace. If it still held the process, its
    // destructor would kill it there.
    outer = std::move(*c);
  }
  EXPECT_EQ(::kill(outer.pid(), 0), 0);
  pid = outer.pid();
  // Assigning over a handle must end the process it held, just as destroying it does.
  outer = proc::Child();
  EXPECT_TRUE(process_gone(pid));
}

TEST(Process, HandleWithoutKillOnDropLeavesProcessAndReapsIt) {
  pid_t pid;
  {
    auto cmd = sh("exec sleep 300");
    cmd.kill_on_drop = false;
    auto c = proc::spawn(cmd);
    ASSERT_TRUE(c);
    pid = c->pid();
  }
  // Signal 0 sends nothing and only asks whether the pid exists. A zombie still counts as
  // existing, which is why the ESRCH check below proves the reaping and not just the death.
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  // Reaped in the background: no zombie stays behind.
  EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
}

TEST(Process, NoHostDescriptorLeaks) {
  // Descriptors opened without close-on-exec, placed high so they are easy to spot.
  int raw = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(raw, 0);
  ASSERT_EQ(::dup2(raw, 57), 57);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::dup2(p[1], 58), 58);

  auto c = proc::spawn(piped(sh("ls /proc/self/fd")));
  ASSERT_TRUE(c);
  auto out = c->communicate(30s);
  ASSERT_TRUE(out.status && out.status->success()) << out.err;
  // `ls` prints one number per line, so "0\n1\n2\n3\n" becomes {0, 1, 2, 3}. An inherited 57 or 58
  // would break the upper bound below.
  std::set<int> fds;
  std::istringstream lines(out.out);
  for (std::string l; std::getline(lines, l);) fds.insert(std::stoi(l));
  // 0-2, and the folder `ls` itself has open while it lists.
  for (int fd : fds) EXPECT_LE(fd, 3) << "leaked descriptor " << fd << " in:\n" << out.out;
  EXPECT_TRUE(fds.count(0) && fds.count(1) && fds.count(2));
  for (int fd : {raw, 57, p[0], p[1], 58}) ::close(fd);
}

TEST(Process, EnvironmentAndWorkingFolder) {
  ::setenv("QB_DROP_ME", "present", 1);
  ::setenv("QB_KEEP_ME", "kept", 1);
  // Symbolic links are resolved first, so that the path compared below is the one `pwd` prints
  // even when the temporary folder lies behind a link.
  auto dir = fs::canonical(make_dir("cwd"));
  // `${QB_DROP_ME-unset}` prints "unset" only if the variable does not exist. One merely set to
  // empty would print nothing, so removal and emptying are told apart.
  auto cmd = piped(sh("echo \"$QB_NEW|${QB_DROP_ME-unset}|$QB_KEEP_ME|$QB_KEEP_OVER\"; pwd"));
  cmd.env_set = {{"QB_NEW", "fresh"}, {"QB_KEEP_OVER", "over"}};
  cmd.env_remove = {"QB_DROP_ME"};
  cmd.cwd = dir;
  auto c = proc::spawn(cmd);
  ASSERT_TRUE(c);
  auto out = c->communicate(30s);
  EXPECT_EQ(out.out, "fresh|unset|kept|over\n" + dir.string() + "\n");
  // The host's own environment is untouched.
  EXPECT_STREQ(std::getenv("QB_DROP_ME"), "present");
}

TEST(Process, NameIsSearchedOnTheChildsPath) {
  auto dir = make_dir("private-bin");
  write_script(dir / "qb-private-tool", "#!/bin/sh\necho private \"$@\"\n");
  proc::Command c;
  c.program = "qb-private-tool";
  c.args = {"a b", "c"};
  c.out = proc::Stdio::pipe();
  EXPECT_FALSE(proc::spawn(c).has_value());

  // Only the child's PATH changes. The same command failed just above, so finding the tool now
  // shows that the search uses env_set and not the host's PATH.
  c.env_set = {{"PATH", dir.string() + ":/usr/bin:/bin"}};
  auto r = proc::spawn(c);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->communicate(30s).out, "private a b c\n");
}

TEST(Process, StdioNullAndFiles) {
  auto dir = make_dir("stdio");
  testing_support::write_file(dir / "input.txt", "from file\n");
  auto cmd = sh("cat; echo to-err >&2");
  cmd.in = proc::Stdio::to_file(dir / "input.txt");
  cmd.out = proc::Stdio::to_file(dir / "out.txt");
  cmd.err = proc::Stdio::to_file(dir / "err.txt", true);
  cmd.err.file_mode = 0600;
  // The same command is started twice, so the files are opened anew for each child: the input is
  // read from its start both times, and the second round tells truncating from appending.
  for (int i = 0; i < 2; ++i) {
    auto c = proc::spawn(cmd);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->wait().success());
  }
  EXPECT_EQ(read_file(dir / "out.txt"), "from file\n");       // truncated each time
  EXPECT_EQ(read_file(dir / "err.txt"), "to-err\nto-err\n");  // appended
  struct stat st {};
  ASSERT_EQ(::stat((dir / "err.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto nul = piped(sh("cat; echo end"));
  // cat meets end of file at once and the script goes on to its echo.
  nul.in = proc::Stdio::null();
  auto c = proc::spawn(nul);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->communicate(30s).out, "end\n");

  auto bad = sh("true");
  bad.in = proc::Stdio::to_file(dir / "missing.txt");
  auto r = proc::spawn(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(Process, SpawningFromManyThreads) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        // The number is unique to each child, as i stays below 100: t = 3 and i = 5 give 305.
        // Output that strayed from another thread's child would not match.
        auto c =
            proc::spawn(piped(sh("echo " + std::to_string(t * 100 + i) + "; ls /proc/self/fd | wc -l >&2")));
        // A failed start is not reported from the thread; it leaves the total short of 128 below.
        if (!c) continue;
        auto out = c->communicate(60s);
        // Other threads' pipes must not reach this child either: only 0-2 and ls's folder.
        if (out.status && out.status->success() && out.out == std::to_string(t * 100 + i) + "\n" &&
            std::stoi(out.err) <= 4)
          ++good;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 16 * 8);
}

// SIGKILL of the host ends its children: nothing runs on holding memory or ports. A child
// meant to outlive the host (what the opener starts) stays.
TEST(Process, ChildrenEndWithTheHost) {
  for (bool end_with_host : {true, false}) {
    SCOPED_TRACE(end_with_host ? "ended with the host" : "outlives the host");
    pid_t stand_in = -1;
    const pid_t child = start_in_stand_in(end_with_host, stand_in);
    ASSERT_GT(child, 0);
    // Opened while the child is known to run. The descriptor stays tied to this very process even
    // if its pid is given out again, and it works for a process that is not the test's own child,
    // where waitpid would not.
    const int pidfd = open_pidfd(child);
    ASSERT_GE(pidfd, 0);
    ::kill(stand_in, SIGKILL);
    ASSERT_EQ(::waitpid(stand_in, nullptr, 0), stand_in);
    // The parent-death signal, if any, was sent before the stand-in could be reaped.
    if (end_with_host) {
      EXPECT_TRUE(ends(pidfd));
    } else {
      // A pidfd becomes readable when its process ends. With a timeout of 0, a result of 0 means
      // that the child is still running.
      pollfd p{pidfd, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 0), 0) << "the child ended with the host";
      ::kill(child, SIGKILL);
      EXPECT_TRUE(ends(pidfd));
    }
    ::close(pidfd);
  }
}

// The parent-death signal follows the thread that started the child; a child started
// from a thread that has since ended must keep running.
TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
  std::optional<proc::Child> child;
  pid_t starter = 0;
  std::thread([&] {
    // The kernel's thread id names the folder under /proc/self/task that is polled below. join can
    // return while the kernel is still taking the thread down, so it is not proof enough.
    starter = ::gettid();
    // The child blocks in `read` until it is given a line, so it is sure to be waiting when its
    // starter ends, and its answer shows that it survived.
    proc::Command c = sh("read line; echo \"alive $line\"");
    c.in = proc::Stdio::pipe();
    c.out = proc::Stdio::pipe();
    auto r = proc::spawn(c);
    // The handle has to leave the thread: by default, dropping it at the end of the lambda would
    // kill the child.
    if (r) child = std::move(*r);
  }).join();
  ASSERT_TRUE(child.has_value());
  // Released by the kernel only after any parent-death signal has been sent.
  ASSERT_TRUE(wait_until([&] { return !fs::exists("/proc/self/task/" + std::to_string(starter)); }));
  auto out = child->communicate(30s, SIZE_MAX, "still\n");
  ASSERT_TRUE(out.status.has_value());
  EXPECT_TRUE(out.status->success()) << out.status->to_string();
  EXPECT_EQ(out.out, "alive still\n");
}

// A checked descriptor goes to the child as it is, for a standard stream or as 3, 4, ...;
// the caller keeps its own, and nothing else leaks.
TEST(Process, DescriptorsHandedOnAsTheyAre) {
  auto dir = make_dir("fds");
  // The write ends sit at 3 and 4, crosswise to where they go: placing one must not
  // overwrite the other before it is placed.
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  int high[4];
  // Copies from 100 upwards free the low numbers. The order is a's read end, a's write end, b's
  // read end, b's write end, so 3 below becomes a's write end and 4 becomes b's.
  for (int i = 0; i < 4; ++i) high[i] = ::fcntl(i < 2 ? a[i] : b[i - 2], F_DUPFD_CLOEXEC, 100);
  for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
  // Whatever the test process has at 3 and 4 is put aside for the while.
  int aside[2];
  // Gives -1 where nothing is open at that number; the loop after the spawn then closes 3 or 4
  // instead of restoring it.
  for (int i = 0; i < 2; ++i) aside[i] = ::fcntl(3 + i, F_DUPFD_CLOEXEC, 200);
  ASSERT_EQ(::dup3(high[1], 3, O_CLOEXEC), 3);
  ASSERT_EQ(::dup3(high[3], 4, O_CLOEXEC), 4);
  const int read_a = high[0], read_b = high[2];
  ::close(high[1]);
  ::close(high[3]);
  int log = ::open((dir / "log.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(log, 0);
  proc::Command c = sh("echo to-log >&2; echo first >&3; echo second >&4; ls /proc/self/fd");
  c.err = proc::Stdio::from_fd(log);
  c.out = proc::Stdio::pipe();
  // Position decides the child's number: the first entry becomes 3, the second 4. The child's 3 is
  // therefore b's write end and its 4 is a's, so "first" arrives on b and "second" on a.
  c.pass_fds = {4, 3};
  auto r = proc::spawn(c);
  ASSERT_TRUE(r) << r.error();
  // This also removes the test's own write ends. With them open, a read from a pipe the child
  // never wrote to would block instead of meeting end of file.
  for (int i = 0; i < 2; ++i) {
    if (aside[i] >= 0) {
      ::dup3(aside[i], 3 + i, O_CLOEXEC);
      ::close(aside[i]);
    } else {
      ::close(3 + i);
    }
  }
  int b_read = read_b, a_read = read_a;
  auto out = r->communicate(30s);
  ASSERT_TRUE(out.status && out.status->success());
  EXPECT_EQ(read_line(b_read), "first");
  EXPECT_EQ(read_line(a_read), "second");
  std::set<int> fds;
  std::istringstream lines(out.out);
  for (std::string l; std::getline(lines, l);) fds.insert(std::stoi(l));
  // 0 to 4 are handed on deliberately, and 5 is the folder `ls` has open.
  for (int fd : fds) EXPECT_LE(fd, 5) << "leaked descriptor " << fd;
  // The descriptor has to be made inheritable on the child's side only. Clearing the flag here
  // would let it slip into other children.
  EXPECT_EQ(::fcntl(log, F_GETFD), FD_CLOEXEC) << "the caller's descriptor is still its own";
  ::close(log);
  EXPECT_EQ(read_file(dir / "log.txt"), "to-log\n");
  for (int fd : {a_read, b_read}) ::close(fd);
}

TEST(Process, FindProgram) {
  auto found = proc::find_program("sh");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->is_absolute());
  EXPECT_FALSE(proc::find_program("quorbin-no-such-program-x"));
  EXPECT_TRUE(proc::find_program("/bin/sh"));
  auto dir = make_dir("find");
  testing_support::write_file(dir / "data.txt", "x");
  EXPECT_FALSE(proc::find_program((dir / "data.txt").string()));  // exists, not executable
  // Folders usually carry execute permission too, so checking that bit alone would accept this
  // one.
  EXPECT_FALSE(proc::find_program(dir.string()));                 // a folder
}

TEST(Process, RunGathersBothOutputsWithNoInput) {
  // The link shows what the shell has as standard input, and `cat` adds nothing because it meets
  // end of file at once. Neither the input nor the two output pipes are set by the caller; run
  // supplies them.
  auto out = proc::run(sh("readlink /proc/$$/fd/0; cat; echo err >&2; exit 3"), 30s);
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->status.has_value());
  EXPECT_EQ(out->status->code, 3);
  EXPECT_EQ(out->out, "/dev/null\n");
  EXPECT_EQ(out->err, "err\n");

  auto capped = proc::run(sh("head -c 300000 /dev/zero | tr '\\0' x"), 30s, 1000);
  ASSERT_TRUE(capped);
  ASSERT_TRUE(capped->status.has_value());
  EXPECT_EQ(capped->out, std::string(1000, 'x'));
  EXPECT_TRUE(capped->out_truncated);

  proc::Command absent;
  absent.program = "/nonexistent/quorbin-no-such-program";
  auto missing = proc::run(absent);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// Past the deadline nothing the helper started may live on: every holder of the report pipe
// is gone once it reads to its end.
TEST(Process, RunPastItsDeadlineEndsTheHelper) {
  struct Case {
    const char* name;
    const char* script;
    bool group;
  };
  const Case cases[] = {
      {"single process", "exec sleep 300", false},
      {"process group with a grandchild", "sleep 300 & wait", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    auto cmd = sh(c.script);
    // The write end becomes descriptor 3 in the helper and is inherited by whatever it starts.
    // Once the test closes its own copy, only the helper's processes keep the pipe open.
    cmd.pass_fds = {report[1]};
    cmd.new_process_group = c.group;
    // Running out of time is not an error: the result has a value, but its status is empty. In the
    // group case, killing the shell alone would leave `sleep` holding the pipe.
    auto out = proc::run(std::move(cmd), 300ms);
    ::close(report[1]);
    ASSERT_TRUE(out) << out.error();
    EXPECT_FALSE(out->status.has_value());
    EXPECT_TRUE(ends(report[0])) << "a process of the helper still holds the pipe";
    char byte;
    EXPECT_EQ(::read(report[0], &byte, 1), 0);
    ::close(report[0]);
  }
}

// A marker of this process for the `sleep`s of one test, so that they are found by it alone.
std::string sleep_marker(int n) {
  return "47" + std::to_string(::getpid() % 1000) + "." + std::to_string(n) + "731";
}

// A guarded tree ends with end_tree whatever it does: its guard stopped, a fork loop below.
TEST(Process, AGuardedTreeEndsWhateverItDoes) {
  const std::string sleeper = std::string("sleep\0", 6) + sleep_marker(1);
  auto cmd = sh("kill -STOP $PPID; while :; do sleep " + sleep_marker(1) + " & done");
  cmd.guarded = true;
  auto c = proc::spawn(cmd);
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(wait_until([&] { return testing_support::processes_with(sleeper) >= 20; }));
  c->end_tree();
  EXPECT_TRUE(c->try_wait().has_value());
  EXPECT_EQ(testing_support::processes_with(sleeper), 0);
}

// What a killed guard leaves lands here and is ended and reaped by end_strays; an orphan
// of an unguarded program (as a bus daemon that an autolaunch double-forks) and a child
// with a handle are neither ended nor waited for.
TEST(Process, StraysOfAKilledGuardEndAndNothingElse) {
  const fs::path dir = make_dir("pids");
  auto guarded = sh("setsid sleep " + sleep_marker(2) + " & echo $! > '" + (dir / "stray").string() +
                    "'; kill -9 $PPID; sleep 300");
  guarded.guarded = true;
  auto g = proc::spawn(guarded);
  ASSERT_TRUE(g) << g.error();
  g->wait();  // killed by its program; the program goes with it
  const pid_t stray = std::stoi(read_file(dir / "stray"));

  auto daemon =
      proc::spawn(sh("(sleep " + sleep_marker(3) + " & echo $! > '" + (dir / "daemon").string() + "')"));
  ASSERT_TRUE(daemon);
  daemon->wait();
  const pid_t orphan = std::stoi(read_file(dir / "daemon"));
  auto kept = proc::spawn(sh("exec sleep 300"));
  ASSERT_TRUE(kept);

  auto parent = [](pid_t pid) {
    auto stat = platform::paths::read_whole_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
  };
  ASSERT_TRUE(wait_until([&] { return parent(stray) == ::getpid(); })) << "the stray did not land here";
  ASSERT_TRUE(wait_until([&] { return parent(orphan) == ::getpid(); })) << "the orphan did not land here";

  proc::end_strays();
  EXPECT_EQ(::waitpid(stray, nullptr, WNOHANG), -1) << "the stray was not reaped";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(::kill(orphan, 0), 0) << "an unguarded orphan was ended";
  EXPECT_EQ(::waitpid(orphan, nullptr, WNOHANG), 0);
  EXPECT_FALSE(kept->try_wait().has_value());
  ::kill(orphan, SIGKILL);
  EXPECT_EQ(::waitpid(orphan, nullptr, 0), orphan);
}
