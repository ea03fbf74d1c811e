// The runtime probe with stand-in programs on a test PATH and with the machine's own tools.
#include "code_runner/probe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/cmd_code_runner.hpp"
#include "platform/json.hpp"
#include "support/support.hpp"
#include "toolchain.hpp"

namespace {

using code_runner::RuntimeInfo;

// Stand-ins only: PATH holds nothing but the stub folder.
class RuntimeProbe : public ::testing::Test {
 protected:
  // set_path hands back the PATH it replaced, and TearDown puts that one back. Without this the
  // stub folder would stay in force for later tests of the process, among them
  // RuntimeProbeMachine, which needs the real tools.
  void SetUp() override { old_path_ = testing_support::set_path(testing_support::stub_bin().string()); }
  void TearDown() override { testing_support::set_path(old_path_); }
  std::string old_path_;
};

std::vector<std::string> languages(const std::vector<RuntimeInfo>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.language);
  return out;
}

TEST_F(RuntimeProbe, OnlyTheToolsOnThePathAreInstalled) {
  // Prints a version when the first argument is exactly --version, so a filled row also shows
  // which argument was passed.
  testing_support::add_stub("python3", "#!/bin/sh\n[ \"$1\" = --version ] && echo 'Python 3.99.1'\n");
  testing_support::add_stub("bash", "#!/bin/sh\necho \"GNU bash, version 9.9 ($1)\"\necho second line\n");
  auto rows = code_runner::check_native_runtimes();
  // All eight rows are expected, in this order, though two stubs exist; RuntimeProbeMachine below
  // picks rows by these positions.
  ASSERT_EQ(languages(rows),
            (std::vector<std::string>{"python", "javascript", "go", "c", "cpp", "java", "rust", "bash"}));
  for (const auto& r : rows) {
    if (r.language == "python") {
      EXPECT_TRUE(r.installed);
      EXPECT_EQ(r.version, "Python 3.99.1");
    } else if (r.language == "bash") {
      EXPECT_TRUE(r.installed);
      EXPECT_EQ(r.version, "GNU bash, version 9.9 (--version)");
    } else {
      EXPECT_FALSE(r.installed) << r.language;
      EXPECT_EQ(r.version, "") << r.language;
    }
  }
}

TEST_F(RuntimeProbe, OutputShapes) {
  struct Case {
    const char* what;
    std::string script;
    std::string version;
  } cases[] = {
      {"standard error only, failing", "echo 'openjdk 99.0.1 2030' >&2\nexit 1", "openjdk 99.0.1 2030"},
      {"stdout without line feed joins stderr", "printf 'v1.'\nprintf '2\\nrest' >&2", "v1.2"},
      {"leading line feed", "printf '\\nv3\\n'", ""},
      {"carriage return and line feed", "printf '  go version go9 \\r\\nmore\\n'", "go version go9"},
      {"invalid UTF-8", "printf 'v\\377\\n'", "v\uFFFD"},
      {"nothing at all", "exit 0", ""},
      {"ended by a signal", "echo partial\nkill -9 $$", "partial"},
  };
  for (const auto& c : cases) {
    testing_support::add_stub("tool", "#!/bin/sh\n" + c.script + "\n");
    auto [installed, version] = code_runner::probe("tool", {"--version"});
    // Installed means the program ran to an end, however it ended: exit code 1, no output and
    // SIGKILL all count. The version is the trimmed first line of both streams joined: "v1." and
    // "2\nrest" give "v1.2", while "\nv3\n" gives an empty one because the first line is not
    // skipped.
    EXPECT_TRUE(installed) << c.what;
    EXPECT_EQ(version, c.version) << c.what;
  }
}

TEST_F(RuntimeProbe, StdinIsAtItsEnd) {
  // read fails at end of input, which triggers the echo; with an open, silent standard input it
  // would wait instead.
  testing_support::add_stub("tool", "#!/bin/sh\nread line || echo eof\n");
  auto [installed, version] = code_runner::probe("tool", {});
  EXPECT_TRUE(installed);
  EXPECT_EQ(version, "eof");
}

TEST_F(RuntimeProbe, AHungToolCountsAsNotInstalled) {
  // The stub prints a version before it hangs, so the empty version below shows that output from a
  // timed-out probe is dropped. sleep needs its full path because PATH holds the stub folder
  // alone.
  testing_support::add_stub("hang", "#!/bin/sh\necho 'v1'\nexec /bin/sleep 60\n");
  auto [installed, version] = code_runner::probe("hang", {"--version"}, std::chrono::milliseconds(500));
  EXPECT_FALSE(installed);
  EXPECT_EQ(version, "");
}

TEST_F(RuntimeProbe, MissingOrNotExecutable) {
  testing_support::write_file(testing_support::stub_bin() / "plain", "#!/bin/sh\necho v\n");  // no x bit
  EXPECT_EQ(code_runner::probe("plain", {"--version"}), std::make_pair(false, std::string()));
  EXPECT_EQ(code_runner::probe("absent", {"--version"}), std::make_pair(false, std::string()));
}

// A plain TEST without the fixture, so PATH still leads to the machine's own tools.
TEST(RuntimeProbeMachine, TheInstalledToolchainsAnswer) {
  code_runner_test::keep_real_toolchain_homes();
  shell::Invocation inv;
  inv.command = "check_native_runtimes";
  inv.payload.json = platform::Value::object();
  auto reply = quorbin_lib::cmd_check_native_runtimes(inv);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), 8u);
  for (const auto& row : *reply) {
    EXPECT_TRUE(row["installed"].get<bool>()) << row.dump();
    EXPECT_FALSE(row["version"].get<std::string>().empty()) << row.dump();
  }
  // rfind with position 0 is a prefix test. Rows 0, 2 and 6 are python, go and rust.
  EXPECT_EQ((*reply)[0]["version"].get<std::string>().rfind("Python 3", 0), 0u);
  EXPECT_EQ((*reply)[2]["version"].get<std::string>().rfind("go version go", 0), 0u);
  EXPECT_EQ((*reply)[6]["version"].get<std::string>().rfind("rustc ", 0), 0u);
}

}  // namespace
