// The logging plugin: the line format, the log folder, the 40000-byte rotation and the line
// kept pending after a failed write.
#include "shell/logging.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/env_restore.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using shell::logging::LogFile;
using testing_support::EnvRestore;
using testing_support::read_file;
using testing_support::write_file;

std::chrono::system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(LogLine, HasDateTimeTargetLevelAndMessage) {
  struct Case {
    platform::log::Level level;
    std::chrono::system_clock::time_point time;
    std::string expected;
  } cases[] = {
      {platform::log::Level::Info, utc(2026, 12, 15, 6, 37, 32),
       "[2026-12-15][06:37:32][quorbin_ai_lib::google_auth][INFO] Waiting for OAuth callback...\n"},
      {platform::log::Level::Warn, utc(2024, 3, 5, 7, 8, 9),
       "[2024-03-05][07:08:09][quorbin_ai_lib::google_auth][WARN] Waiting for OAuth callback...\n"},
      {platform::log::Level::Error, utc(1999, 12, 31, 23, 59, 59),
       "[1999-12-31][23:59:59][quorbin_ai_lib::google_auth][ERROR] Waiting for OAuth callback...\n"},
  };
  for (const auto& c : cases) {
    platform::log::Record r{c.level, "quorbin_ai_lib::google_auth", "Waiting for OAuth callback...", c.time};
    EXPECT_EQ(shell::logging::format_line(r), c.expected);
  }
}

TEST(LogFile, RotatesBeforeALineThatWouldPassTheLimit) {
  struct Case {
    std::size_t existing;
    std::size_t line;
    bool rotated;
  } cases[] = {
      {39990, 20, true},   // would reach 40010
      {39980, 20, false},  // reaches exactly 40000
      {0, 40100, false},   // a line longer than the limit goes whole into an empty file
      {100, 40100, true},
  };
  for (const auto& c : cases) {
    const fs::path file = testing_support::make_dir("rot") / "Quorbin AI.log";
    write_file(file, std::string(c.existing, 'x'));
    auto log = LogFile::open(file);
    ASSERT_TRUE(log) << log.error();
    const std::string line = std::string(c.line - 1, 'y') + "\n";
    ASSERT_TRUE((*log)->write(line));
    const std::string content = read_file(file);
    if (c.rotated)
      EXPECT_EQ(content, line) << c.existing << "+" << c.line;
    else
      EXPECT_EQ(content, std::string(c.existing, 'x') + line) << c.existing << "+" << c.line;
  }
}

TEST(LogFile, AFileAtTheLimitIsStartedAfreshWhenOpened) {
  for (std::size_t existing : {std::size_t{40000}, std::size_t{50000}}) {
    const fs::path file = testing_support::make_dir("full") / "Quorbin AI.log";
    write_file(file, std::string(existing, 'x'));
    auto log = LogFile::open(file);
    ASSERT_TRUE(log);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);
  }
  const fs::path file = testing_support::make_dir("almost") / "Quorbin AI.log";
  write_file(file, std::string(39999, 'x'));
  ASSERT_TRUE(LogFile::open(file));
  EXPECT_EQ(fs::file_size(file), 39999u);
}

TEST(LogFile, KeepsEarlierRunsAndCreatesTheFolder) {
  const fs::path file = testing_support::make_dir("keep") / "deeper" / "logs" / "Quorbin AI.log";
  ASSERT_TRUE((*LogFile::open(file))->write("first\n"));
  ASSERT_TRUE((*LogFile::open(file))->write("second\n"));
  EXPECT_EQ(read_file(file), "first\nsecond\n");
}

// A write that fails (here: the file-size limit of the process, with SIGXFSZ at its default
// action) leaves nothing half-written and does not end the process; the line goes ahead of
// the next line once writing works again.
TEST(LogFile, AFailedLineIsWrittenAheadOfTheNextOne) {
  const fs::path file = testing_support::make_dir("fail") / "Quorbin AI.log";
  auto log = LogFile::open(file);
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->write("before\n"));
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = (*log)->write("this line is too long for the limit\n");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(failed);
  EXPECT_EQ(read_file(file), "before\n");
  ASSERT_TRUE((*log)->write("after\n"));
  EXPECT_EQ(read_file(file), "before\nthis line is too long for the limit\nafter\n");
}

TEST(LogFile, PendingLinesNeverExceedTheFileLimit) {
  const fs::path file = testing_support::make_dir("pending-cap") / "Quorbin AI.log";
  auto log = LogFile::open(file, 100);
  ASSERT_TRUE(log);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit none = old;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  for (int i = 0; i < 50; ++i) EXPECT_FALSE((*log)->write(fmt::format("line {:02}\n", i)));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_TRUE((*log)->write("after\n"));
  // Only the newest whole lines that fit the limit survive, ahead of the next line.
  std::string expected;
  for (int i = 38; i < 50; ++i) expected += fmt::format("line {:02}\n", i);
  EXPECT_EQ(read_file(file), expected + "after\n");
}

// Each plugin test logs into a data folder of its own: the log file keeps earlier lines.
TEST(LoggingPlugin, InfoGoesToStdoutAndFileIdenticallyDebugNowhere) {
  EnvRestore keep("XDG_DATA_HOME");
  const fs::path data = testing_support::make_dir("plugin-stdout");
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  auto plugin =
      shell::logging::Plugin::install({.identifier = "com.quorai.code", .product_name = "Quorbin AI"});
  ASSERT_TRUE(plugin) << plugin.error();
  const fs::path file = data / "com.quorai.code/logs/Quorbin AI.log";
  EXPECT_EQ((*plugin)->file_path(), file);
  testing::internal::CaptureStdout();
  platform::log::debug("quorbin_ai_lib", "hidden {}", 1);
  platform::log::info("quorbin_ai_lib::jan_search", "[JS] {}", "shown");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string content = read_file(file);
  EXPECT_EQ(out, content);
  EXPECT_NE(content.find("[quorbin_ai_lib::jan_search][INFO] [JS] shown\n"), std::string::npos);
  EXPECT_EQ(content.find("hidden"), std::string::npos);
}

// The write past the file-size limit raises SIGXFSZ, left at its default here: the plugin
// must keep it from ending the process.
TEST(LoggingPlugin, ReportsAFailedWriteOnStandardError) {
  EnvRestore keep("XDG_DATA_HOME");
  ::setenv("XDG_DATA_HOME", testing_support::make_dir("plugin-failed").c_str(), 1);
  auto plugin = shell::logging::Plugin::install(
      {.to_stdout = false, .identifier = "com.quorai.code", .product_name = "Quorbin AI"});
  ASSERT_TRUE(plugin);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit none = old;
  none.rlim_cur = 0;
  // Standard error goes to a pipe: the file-size limit would stop a captured file as well.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(2);
  ::dup2(fds[1], 2);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  platform::log::info("quorbin_ai_lib", "lost {}", "line");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::dup2(saved, 2);
  ::close(fds[1]);
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(err.rfind("Error performing logging.\n\tattempted to log: lost line\n\trecord: ", 0), 0u) << err;
  EXPECT_NE(err.find("\n\tlogging error: File too large"), std::string::npos) << err;
  platform::log::info("quorbin_ai_lib", "next");
  const std::string content = read_file((*plugin)->file_path());
  EXPECT_NE(content.find("[quorbin_ai_lib][INFO] lost line\n"), std::string::npos);
  EXPECT_LT(content.find("lost line"), content.find("next"));
}

}  // namespace
