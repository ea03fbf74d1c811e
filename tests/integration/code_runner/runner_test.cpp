// The runner against the real compilers and interpreters of the machine.
#include "code_runner/runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "lib/cmd_code_runner.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "support/support.hpp"
#include "toolchain.hpp"

namespace {

namespace fs = std::filesystem;
using code_runner::Limits;
using code_runner::RunResult;
using testing_support::process_gone;
using testing_support::processes_with;

// Fixture of the runner's tests: SetUp runs before each one, and leftovers() shows what a finished
// run did not clean up. Some tests change state of the whole process (PATH, TMPDIR, the working
// folder, the file size limit). They put it back before the first assertion that could return
// early, so that the next test does not inherit it.
class CodeRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    code_runner_test::keep_real_toolchain_homes();
    code_runner_test::use_built_guard();
  }
  // Whatever a run left in the temporary folder under the runner's names.
  static std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(platform::paths::temp_dir())) {
      const std::string n = e.path().filename().string();
      // rfind with position 0 is a prefix test, while "Main" counts anywhere in the name, which
      // catches Main.java as well as Main.class. The owner of an entry is not looked at, so a test
      // that plants such names itself cannot expect an empty list.
      if (n.rfind("scrivlo_run_", 0) == 0 || n.find("Main") != std::string::npos) out.push_back(n);
    }
    return out;
  }
};

// Two kinds of failure are kept apart: a run that could not take place has no value and fails the
// test here, while a compile error, a time-out or a bad exit status arrives inside the RunResult.
// After a failure an empty result is returned, so the caller's checks still run. Limits holds the
// seconds for compiling, then those for running.
RunResult run(const char* language, const std::string& code, std::optional<Limits> limits = std::nullopt) {
  auto r = code_runner::run_language(language, code, limits);
  EXPECT_TRUE(r) << language << ": " << (r ? "" : r.error());
  return r ? *r : RunResult{};
}

TEST_F(CodeRunner, HelloInEveryLanguageWrappedAndNot) {
  // Go, Java and Rust appear both as bare statements and as whole programs, since the runner wraps
  // the first and must leave the second alone. The C case computes its letter: sqrt(64.0) is 8 and
  // 'a' + 8 is 'i'. The C++ case needs std::optional, so C++17 or later.
  struct Case {
    const char* language;
    std::string code;
  } cases[] = {
      {"python", "print('hi')"},
      {"javascript", "console.log('hi')"},
      {"bash", "echo hi"},
      {"go", "fmt.Println(\"hi\")"},
      {"go", "package main\nimport \"fmt\"\nfunc main() { fmt.Println(\"hi\") }"},
      {"c",
       "#include <stdio.h>\n#include <math.h>\nint main(void) { printf(\"h%c\\n\", 'a' + (int)sqrt(64.0)); "
       "return 0; }"},
      {"cpp",
       "#include <iostream>\n#include <optional>\nint main() { std::optional<const char*> s = \"hi\"; "
       "std::cout << *s << '\\n'; }"},
      {"java", "System.out.println(\"hi\");"},
      {"java", "public class Main { public static void main(String[] a) { System.out.println(\"hi\"); } }"},
      {"java",
       "class Main { public static void main(String[] a) { System.out.println(\"hi\"); } }\nclass Helper {}"},
      {"rust", "println!(\"hi\");"},
      {"rust", "fn main() { println!(\"hi\"); }"},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.language, c.code);
    EXPECT_EQ(r.std_out, "hi\n") << c.language << ": " << c.code << "\n" << r.std_err;
    // Standard error has to be empty too: a warning passed on from a tool would fail the case even
    // if the program printed the right text.
    EXPECT_EQ(r.std_err, "") << c.language;
    EXPECT_EQ(r.exit_code, 0) << c.language;
    EXPECT_TRUE(r.success) << c.language;
    EXPECT_TRUE(leftovers().empty()) << c.language << ": " << ::testing::PrintToString(leftovers());
  }
}

TEST_F(CodeRunner, EmptySnippets) {
  // Rust is the telling one: an empty source has no main and would not compile, so success means
  // that the empty snippet was wrapped as well.
  for (const char* language : {"python", "rust", "bash", "javascript"}) {
    RunResult r = run(language, "");
    EXPECT_TRUE(r.success) << language << ": " << r.std_err;
    EXPECT_EQ(r.std_out, "") << language;
  }
}

TEST_F(CodeRunner, CompileErrors) {
  RunResult c = run("c", "int main(void) { return 0 }");
  EXPECT_EQ(c.std_out, "");
  // The heading must stand at the very start, because it is what tells a compiler's complaint from
  // the program's own error output.
  EXPECT_EQ(c.std_err.rfind("Compile error:\n", 0), 0u) << c.std_err;
  EXPECT_NE(c.std_err.find("error"), std::string::npos) << c.std_err;
  EXPECT_EQ(c.exit_code, 1);
  EXPECT_FALSE(c.success);
  // Under the file name Main.java a public class Main compiles, so a broken one is the
  // compiler's complaint about the code itself.
  RunResult java = run("java", "int x = ;");
  EXPECT_EQ(java.std_err.rfind("Compile error:\n", 0), 0u) << java.std_err;
  EXPECT_NE(java.exit_code, 0);
  RunResult rust = run("rust", "let x: i32 = \"no\";");
  EXPECT_EQ(rust.std_err.rfind("Compile error:\n", 0), 0u) << rust.std_err;
  EXPECT_FALSE(rust.success);
  // go run compiles and runs in one step: its complaint is an ordinary outcome. The snippet
  // names "package main" only in a comment, so it is not wrapped.
  RunResult go = run("go", "// package main\nfmt.Println(1)");
  EXPECT_EQ(go.exit_code, 1);
  EXPECT_FALSE(go.success);
  // No heading here, although the cause is a syntax error: the runner sees a single command that
  // exited with 1, and hands on its output as it came.
  EXPECT_EQ(go.std_err.find("Compile error:"), std::string::npos);
  EXPECT_FALSE(go.std_err.empty());
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

TEST_F(CodeRunner, ACompileTimeOutIsACompileError) {
  // With 0 seconds for compiling, gcc cannot finish in time, and the 10 seconds for running never
  // come into play. The message therefore says 0s under the compile heading, and the exit code is
  // -1, not the 1 of a compiler that found an error.
  RunResult r = run("c", "int main(void) { return 0; }", Limits{0, 10});
  EXPECT_EQ(r.std_err, "Compile error:\n\u23F1 Timeout: program ran for more than 0s");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(CodeRunner, ExitStatusAndSignals) {
  RunResult three = run("bash", "echo out; echo err >&2; exit 3");
  EXPECT_EQ(three.exit_code, 3);
  EXPECT_FALSE(three.success);
  EXPECT_EQ(three.std_out, "out\n");
  EXPECT_EQ(three.std_err, "err\n");
  // A program ended by a signal has no exit status of its own, so the reply carries -1, not the
  // shell's 128 + 9 = 137. The abort below goes the same way with SIGABRT.
  RunResult killed = run("python", "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)");
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_FALSE(killed.success);
  RunResult aborted = run("c", "#include <stdlib.h>\nint main(void) { abort(); }");
  EXPECT_EQ(aborted.exit_code, -1);
  EXPECT_FALSE(aborted.success);
}

TEST_F(CodeRunner, TimeOutKillsAndReturnsAtOnce) {
  RunResult r = run("python", "import time\nprint('started', flush=True)\ntime.sleep(60)", Limits{0, 1});
  // The program did flush "started" before it slept, yet the reply to a time-out holds the notice
  // alone: output collected up to then is dropped.
  EXPECT_EQ(r.std_out, "");
  EXPECT_EQ(r.std_err, "\u23F1 Timeout: program ran for more than 1s");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_FALSE(r.success);
  EXPECT_GE(r.elapsed_ms, 1000u);
  EXPECT_LT(r.elapsed_ms, 20000u);  // killed, not waited for
  // Compiling has 30 seconds and running 1. The notice names 1s and has no compile heading, so the
  // time-out is put down to the running program, not to gcc.
  RunResult c = run("c", "int main(void) { for (;;) {} }", Limits{30, 1});
  EXPECT_EQ(c.std_err, "\u23F1 Timeout: program ran for more than 1s");
  EXPECT_EQ(c.exit_code, -1);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(CodeRunner, AProgramThatEndsWithinItsLimitIsNotKilled) {
  // The counterpart of the time-out: 2 seconds of work under a limit of 3, so a limit that struck
  // early would show here.
  RunResult r = run("bash", "sleep 2; echo done", Limits{0, 3});
  EXPECT_TRUE(r.success) << r.std_err;
  EXPECT_EQ(r.std_out, "done\n");
  EXPECT_GE(r.elapsed_ms, 2000u);
}

TEST_F(CodeRunner, LargeOutputIsReadWhileTheProgramRuns) {
  // Both streams get far more than a Linux pipe holds (64 KiB by default). If the runner waited
  // for the exit first, or read stdout to its end before stderr, the program would block on a full
  // pipe until the limit.
  RunResult r = run("python", "import sys\nsys.stdout.write('o' * 200000)\nsys.stderr.write('e' * 200000)",
                    Limits{0, 20});
  EXPECT_TRUE(r.success) << r.std_err.substr(0, 200);
  EXPECT_EQ(r.std_out, std::string(200000, 'o'));
  EXPECT_EQ(r.std_err, std::string(200000, 'e'));
}

TEST_F(CodeRunner, EndlessOutputIsCappedWithANotice) {
  // 6 << 20 is 6 MiB, which must stay above kOutputCap for the test to mean anything. The program
  // still succeeds, so what exceeds the cap has to be read and thrown away; otherwise its write
  // would block or fail.
  RunResult r = run("python", "import sys\nsys.stdout.write('y' * (6 << 20))", Limits{0, 20});
  EXPECT_TRUE(r.success) << r.std_err;
  // Asserted, not just expected: substr below throws when its start lies past the end of a shorter
  // text.
  ASSERT_EQ(r.std_out.size(), code_runner::kOutputCap + code_runner::kTruncatedNotice.size());
  EXPECT_EQ(r.std_out.substr(0, code_runner::kOutputCap), std::string(code_runner::kOutputCap, 'y'));
  EXPECT_EQ(r.std_out.substr(code_runner::kOutputCap), code_runner::kTruncatedNotice);
}

TEST_F(CodeRunner, TheTimeOutEndsWhatTheProgramStarted) {
  const fs::path pid_file = testing_support::make_dir("pids") / "child";
  // The shell notes the id of its background job ($!) and then waits for it, so that both are
  // alive when the limit of 2 seconds strikes.
  RunResult r = run("bash", "sleep 60 &\necho $! > '" + pid_file.string() + "'\nwait", Limits{0, 2});
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.std_err, "\u23F1 Timeout: program ran for more than 2s");
  const pid_t pid = std::stoi(testing_support::read_file(pid_file));
  // Five seconds are far fewer than the 60 the job would sleep, so it can be gone in time only
  // because it was ended.
  EXPECT_TRUE(testing_support::wait_until([&] { return process_gone(pid); }, std::chrono::seconds(5)));
}

TEST_F(CodeRunner, AnEndedProgramWhoseChildHoldsThePipesEndsAtTheLimit) {
  const fs::path pid_file = testing_support::make_dir("pids") / "child";
  // The shell exits at once, but the sleep inherits its stdout and stderr, so the pipes do not
  // reach their end. The run must not wait 60 seconds for that, and the reply keeps the program's
  // own status 0 and output instead of a time-out notice.
  RunResult r =
      run("bash", "echo started\nsleep 60 &\necho $! > '" + pid_file.string() + "'\nexit 0", Limits{0, 3});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.std_out, "started\n");
  const pid_t pid = std::stoi(testing_support::read_file(pid_file));
  EXPECT_TRUE(testing_support::wait_until([&] { return process_gone(pid); }, std::chrono::seconds(5)));
}

// Nothing a run starts outlives its reply: background jobs, double forks and `setsid`
// escapees end with the program, or with the kill at its limit. Each left-behind process
// is a `sleep` with a length of its own, so it is found by that and nothing else.
TEST_F(CodeRunner, NothingTheProgramStartedOutlivesTheReply) {
  struct Case {
    std::string name;
    std::string code;  // {} is where the marker goes
    Limits limits;
    std::string out;
    // -1 stands both for a run ended at its limit and for one whose guard was killed. In those
    // cases no output is expected either.
    std::int32_t exit_code;
  } cases[] = {
      {"background job",
       "echo before\nsleep {} >/dev/null 2>&1 &\necho after\nexit 4",
       {0, 20},
       "before\nafter\n",
       4},
      {"double fork", "( sleep {} >/dev/null 2>&1 & )\necho forked", {0, 20}, "forked\n", 0},
      {"setsid", "setsid sleep {} >/dev/null 2>&1 &\necho escaped", {0, 20}, "escaped\n", 0},
      {"setsid past the limit", "setsid sleep {} >/dev/null 2>&1 &\nsleep 60", {0, 1}, "", -1},
      // The program kills its own guard: what it left lands on the host, which ends it.
      {"guard killed after a double fork", "( sleep {} >/dev/null 2>&1 & )\nkill -9 $PPID", {0, 20}, "", -1},
      {"guard killed, the job holding the pipes", "( sleep {} & )\nkill -9 $PPID", {0, 20}, "", -1},
      {"guard killed after setsid", "setsid sleep {} &\nkill -9 $PPID\nsleep 60", {0, 20}, "", -1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With process id 12345 the first case sleeps for 29345.1731 seconds. The length is at least
    // 290 seconds whatever the id, far beyond the limits in the table, so a sleeper cannot end by
    // itself before it is looked for.
    const std::string marker = "29" + std::to_string(::getpid() % 1000) + "." + std::to_string(++n) + "731";
    std::string code = c.code;
    // Each case needs one {}: without it find gives npos and replace throws, and a second one
    // would stay in the code as it is.
    code.replace(code.find("{}"), 2, marker);
    RunResult r = run("bash", code, c.limits);
    EXPECT_EQ(r.std_out, c.out);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.std_err;
    // Looked up once, without waiting: the processes must be gone by the time the reply is there.
    // The length 6 keeps the NUL in the string, as a plain literal would stop before it; the
    // kernel separates arguments by NUL in /proc, so a shell whose script merely mentions "sleep
    // 29..." does not match.
    EXPECT_EQ(processes_with(std::string("sleep\0", 6) + marker), 0)
        << "a process of the run outlived the reply";
  }
}

// A program that stops its guard still ends at its limit, with all it started.
TEST_F(CodeRunner, AStoppedGuardIsEndedAtTheLimit) {
  const fs::path guard_file = testing_support::make_dir("pids") / "guard";
  // The table above uses the endings .1731 to .7731 in its seven cases; an eighth case there would
  // get this test's marker.
  const std::string marker = "29" + std::to_string(::getpid() % 1000) + ".8731";
  // The guard's id is written before the guard is stopped, so the test can find it afterwards,
  // both to wake it and to check that it is gone.
  const std::string code =
      "sleep " + marker + " &\necho $PPID > '" + guard_file.string() + "'\nkill -STOP $PPID\nsleep 60";
  // Run on a second thread so that the wait can be bounded: a plain call would hang the whole
  // suite if the stopped guard were not dealt with.
  auto job = std::async(std::launch::async, [&] { return run("bash", code, Limits{0, 2}); });
  if (job.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "no reply a minute after the limit";
    ::kill(std::stoi(testing_support::read_file(guard_file)), SIGCONT);  // lets the run end
  }
  // Reached in either case: ADD_FAILURE marks the test as failed without leaving it, and get()
  // would block for good had the guard not been woken.
  RunResult r = job.get();
  EXPECT_EQ(r.std_err, "\u23F1 Timeout: program ran for more than 2s");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(processes_with(std::string("sleep\0", 6) + marker), 0);
  EXPECT_TRUE(process_gone(std::stoi(testing_support::read_file(guard_file))));
  EXPECT_TRUE(leftovers().empty());
}

// A run removes the folders of runs whose process is gone (a host killed mid-run), and no
// other: not those of a live process, not a link or a file under such a name, not a name
// of another kind.
TEST_F(CodeRunner, ARunRemovesTheFoldersOfRunsThatAreGone) {
  const fs::path tmp = platform::paths::temp_dir();
  // Supplies the id of a process that is running for as long as this test does.
  testing_support::WaitingChild live;
  auto folder = [&](long pid, const std::string& rest) {
    const fs::path p = tmp / ("scrivlo_run_" + std::to_string(pid) + "_" + rest);
    // A file inside a nested folder: removing the outer folder takes a recursive delete.
    fs::create_directories(p / "inner");
    testing_support::write_file(p / "inner" / "scrivlo_run_1.py", "print('left')");
    return p;
  };
  const fs::path gone = folder(testing_support::ended_process_id(), "a1B2c3");
  const fs::path own_earlier = folder(::getpid(), "d4E5f6");  // an earlier process of this id
  const fs::path alive = folder(live.pid(), "g7H8i9");
  const fs::path target = testing_support::make_dir("kept");
  testing_support::write_file(target / "keep.txt", "kept");
  // The name carries the id of an ended process, so being a link is the one thing that spares it.
  // A delete that followed it would take keep.txt along.
  const fs::path link =
      tmp / ("scrivlo_run_" + std::to_string(testing_support::ended_process_id()) + "_link");
  fs::create_directory_symlink(target, link);
  const fs::path file =
      tmp / ("scrivlo_run_" + std::to_string(testing_support::ended_process_id()) + "_file");
  testing_support::write_file(file, "a file");
  // What follows the prefix is not a process id, so nothing says whose folder it is and it has to
  // stay.
  const fs::path other_kind = tmp / "scrivlo_run_x1y2z3";
  fs::create_directory(other_kind);

  // The snippet does not matter: any run does the clearing.
  RunResult r = run("bash", "echo hi");
  EXPECT_EQ(r.std_out, "hi\n");
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(own_earlier));
  EXPECT_TRUE(fs::exists(alive / "inner" / "scrivlo_run_1.py"));
  // is_symlink looks at the link itself, where exists would follow it to the target.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(testing_support::read_file(target / "keep.txt"), "kept");
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_TRUE(fs::is_directory(other_kind));
}

// A host that dies mid-run (even by SIGKILL) takes the run with it, `setsid` escapees
// included: the guard is told by its parent-death signal and ends them.
TEST_F(CodeRunner, ARunEndsWithTheHost) {
  const std::string marker = "29" + std::to_string(::getpid() % 1000) + ".9731";
  const pid_t stand_in = ::fork();
  // The child plays the host. It leaves by _exit, so that it does not go on into the remaining
  // tests or run the exit handlers copied from its parent.
  if (stand_in == 0) {
    code_runner::exec("bash", {"-c", "setsid sleep " + marker + " >/dev/null 2>&1 & sleep " + marker}, 300);
    ::_exit(0);
  }
  const std::string sleeper = std::string("sleep\0", 6) + marker;
  // Both sleepers, the one under setsid and the plain one, must be seen before the kill. Without
  // this the count of 0 below would also hold for a run that had not started yet.
  ASSERT_TRUE(
      testing_support::wait_until([&] { return processes_with(sleeper) == 2; }, std::chrono::seconds(60)));
  ::kill(stand_in, SIGKILL);
  ASSERT_EQ(::waitpid(stand_in, nullptr, 0), stand_in);
  EXPECT_TRUE(
      testing_support::wait_until([&] { return processes_with(sleeper) == 0; }, std::chrono::seconds(60)))
      << "the run outlived its host";
}

// The process's thread count as the kernel keeps it: one number, read in one go.
std::size_t process_threads() {
  const std::string status = platform::paths::read_whole_file("/proc/self/status").value_or(std::string());
  const auto at = status.find("\nThreads:");
  // "\nThreads:" is 9 characters long; stoul skips the tab after it and stops at the line's end,
  // so "\nThreads:\t12\n" gives 12. The leading line feed ties the match to the start of a line.
  // Without such a line the result is 0.
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 9));
}

// A long run the way the host serves it, a task per call awaiting the run's blocking job,
// with eight calls in flight: the thread count stays near the load.
TEST_F(CodeRunner, ALongRunOfCallsKeepsTheThreadsNearTheLoad) {
  constexpr int kInFlight = 8;
  constexpr int kCalls = 2000;
  std::counting_semaphore<kInFlight> slots(kInFlight);
  std::atomic<std::size_t> peak{0};
  std::atomic<int> good{0};
  for (int i = 0; i < kCalls; ++i) {
    // Taken before the task is spawned and given back at its end, so at most eight calls run at a
    // time and this loop waits for a free slot.
    slots.acquire();
    platform::runtime::spawn([&] {
      auto r = code_runner::run_native_code("bash", "echo ok");
      if (r && r->success && r->std_out == "ok\n") ++good;
      std::size_t now = process_threads(), seen = peak.load();
      // Raises the peak without a lock. A failed exchange loads the current peak into `seen`: with
      // now 23 and seen 20, if another task has stored 25, the loop ends and 25 stays.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      slots.release();
    });
  }
  // Holding all eight slots means that each task has given its own back. The tasks refer to this
  // function's locals, so it must not read the totals or return earlier.
  for (int i = 0; i < kInFlight; ++i) slots.acquire();
  EXPECT_EQ(good.load(), kCalls);
  std::printf("threads at most: %zu over %d calls with %d in flight\n", peak.load(), kCalls, kInFlight);
  // If every call left a thread behind, the count would climb towards 2000; 64 leaves room for
  // eight calls and the runtime's own threads.
  EXPECT_LT(peak.load(), 64u);
}

TEST_F(CodeRunner, InvalidUtf8IsReplaced) {
  RunResult r = run(
      "python", "import sys\nsys.stdout.buffer.write(b'a\\xffb\\xc3')\nsys.stderr.buffer.write(b'\\x80')");
  EXPECT_EQ(r.std_out, "a\uFFFDb\uFFFD");
  EXPECT_EQ(r.std_err, "\uFFFD");
}

TEST_F(CodeRunner, ASourceThatCannotBeWrittenIsAnError) {
  // Copied first, because temp_dir() is asked again while TMPDIR points elsewhere, and this value
  // is needed to set it back.
  const std::string tmp = platform::paths::temp_dir().string();
  for (const char* language : {"python", "c", "java"}) {
    ::setenv("TMPDIR", (tmp + "/absent").c_str(), 1);
    auto missing = code_runner::run_language(language, "x");
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ASSERT_FALSE(missing) << language;
    EXPECT_EQ(missing.error().rfind("Cannot write temp file: ", 0), 0u) << missing.error();
    EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();

    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit drops to 4 bytes. The hard one stays, as an unprivileged process could
    // not raise it again. SIGXFSZ is ignored above because its default action would end the test
    // process; ignored, the write fails with EFBIG, error 27.
    rlimit lim{4, old.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto too_big = code_runner::run_language(language, std::string(64, ' '));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_FALSE(too_big) << language;
    EXPECT_EQ(too_big.error(), "Cannot write temp file: File too large (os error 27)") << language;
    // Some of the 64 bytes may already have been written when the limit struck, so the unfinished
    // source has to be removed on this path too.
    EXPECT_TRUE(leftovers().empty()) << language << ": " << ::testing::PrintToString(leftovers());
  }
}

TEST_F(CodeRunner, MissingToolsAreErrors) {
  const fs::path empty = testing_support::make_dir("empty-bin");
  // Both calls are made before anything is asserted, because an ASSERT returns at once and would
  // leave the empty PATH to later tests.
  const std::string old = testing_support::set_path(empty.string());
  auto py = code_runner::run_language("python", "print(1)");
  auto c = code_runner::run_language("c", "int main(void) { return 0; }");
  testing_support::set_path(old);
  ASSERT_FALSE(py);
  EXPECT_EQ(py.error(), "'python3' not found or not installed: No such file or directory (os error 2)");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "'gcc' not found or not installed: No such file or directory (os error 2)");
  EXPECT_TRUE(leftovers().empty());
  // A program given by its path takes the same way as one looked up in PATH, and the message names
  // it as it was passed.
  auto direct = code_runner::exec("/nonexistent/program", {}, 5);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(),
            "'/nonexistent/program' not found or not installed: No such file or directory (os error 2)");
}

TEST_F(CodeRunner, ConcurrentRunsOfOneLanguageDoNotCollide) {
  for (const char* language : {"python", "java"}) {
    std::vector<RunResult> results(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      // `i` is captured by value, since the loop goes on changing it. The vector already has its
      // three elements, so each thread writes its own and nothing moves.
      threads.emplace_back([&, i] {
        const std::string marker = "run" + std::to_string(i);
        // The pause of 0.3 seconds makes the three runs overlap; without it they might simply
        // follow one another and have no chance to collide.
        std::string code = std::string(language) == "python"
                               ? "import time\ntime.sleep(0.3)\nprint('" + marker + "')"
                               : "Thread.sleep(300); System.out.println(\"" + marker + "\");";
        // Thread.sleep throws a checked exception, which Java wants caught or declared, and a bare
        // snippet has no method header of its own to declare it in.
        if (std::string(language) == "java") code = "try { " + code + " } catch (InterruptedException e) {}";
        results[i] = run(language, code);
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(results[i].std_out, "run" + std::to_string(i) + "\n")
          << language << ": " << results[i].std_err;
      EXPECT_TRUE(results[i].success) << language;
    }
  }
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

TEST_F(CodeRunner, ProgramsRunInTheHostsWorkingFolder) {
  const fs::path cwd = testing_support::make_dir("work");
  const fs::path old = fs::current_path();
  fs::current_path(cwd);
  // A relative name, so the file lands wherever the program was started: in the host's folder, not
  // beside its source in the temporary one.
  RunResult r = run("python", "open('made.txt', 'w').write('x')");
  fs::current_path(old);
  EXPECT_TRUE(r.success) << r.std_err;
  EXPECT_TRUE(fs::exists(cwd / "made.txt"));
}

TEST_F(CodeRunner, TheCommandRunsOnTheBlockingPool) {
  // With idle threads ending at once, a live blocking-pool thread while the snippet waits
  // can only be the one running it.
  struct IdleTimeout {
    // Tied to scope, so that the 10 seconds come back even when an ASSERT leaves the test early.
    IdleTimeout() { platform::runtime::set_idle_timeout(std::chrono::milliseconds(1)); }
    ~IdleTimeout() { platform::runtime::set_idle_timeout(std::chrono::seconds(10)); }
  } idle;
  // Threads left by earlier work must be gone first, or they would be counted as the one running
  // the snippet.
  ASSERT_TRUE(testing_support::wait_until([] { return platform::runtime::blocking_threads() == 0; }));
  const fs::path dir = testing_support::make_dir("pool-run");
  // Two files serve as signals: the snippet creates the first once it runs, and ends when it sees
  // the second. Between them it is certainly waiting, which is when the pool is counted.
  const fs::path started = dir / "started", release = dir / "release";
  shell::Invocation waiting;
  waiting.command = "run_native_code";
  waiting.payload.json =
      platform::Value{{"language", "python"},
                      {"code", "import os, time\nopen(r'" + started.string() +
                                   "', 'w').close()\nwhile not os.path.exists(r'" + release.string() +
                                   "'):\n    time.sleep(0.01)\nprint('done')"}};
  shell::CommandResult waited;
  std::thread caller([&] { waited = quorbin_lib::cmd_run_native_code(waiting); });
  // Kept in a variable and asserted after the join: returning here would destroy a joinable
  // thread, which ends the process. The release file is written in either case, so that the
  // snippet can end.
  const bool began = testing_support::wait_until([&] { return fs::exists(started); });
  const std::size_t pool_threads = platform::runtime::blocking_threads();
  testing_support::write_file(release, "");
  caller.join();
  ASSERT_TRUE(began);
  EXPECT_GE(pool_threads, 1u) << "the snippet ran outside the blocking pool";
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_EQ((*waited)["stdout"], "done\n");

  shell::Invocation inv;
  inv.command = "run_native_code";
  inv.payload.json = platform::Value{{"language", "python"}, {"code", "print('hi')"}};
  auto r = quorbin_lib::cmd_run_native_code(inv);
  ASSERT_TRUE(r) << r.error();
  const std::string text = platform::to_json_text(*r);
  // The page gets the fields in this order. elapsed_ms differs from run to run, so the comparison
  // stops just before its value.
  EXPECT_EQ(text.rfind(R"({"stdout":"hi\n","stderr":"","exit_code":0,"success":true,"elapsed_ms":)", 0), 0u)
      << text;

  // Language names are matched by exact case, and the refusal quotes the name as it was given.
  inv.payload.json = platform::Value{{"language", "Python"}, {"code", "print('hi')"}};
  auto unsupported = quorbin_lib::cmd_run_native_code(inv);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error(), "Unsupported language on desktop: 'Python'");

  // A missing code, a missing language and a null code are all refused, with an error that names
  // the command.
  for (const char* args :
       {R"({"language":"python"})", R"({"code":"x"})", R"({"language":"python","code":null})"}) {
    inv.payload.json = platform::Value::parse(args);
    auto bad = quorbin_lib::cmd_run_native_code(inv);
    ASSERT_FALSE(bad) << args;
    EXPECT_NE(bad.error().find("run_native_code"), std::string::npos) << bad.error();
  }
}

}  // namespace
