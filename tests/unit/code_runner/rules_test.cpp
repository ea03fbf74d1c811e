// The runner's fixed texts: wrappers, limits, the probe's first line, reply key order.
#include <gtest/gtest.h>

#include <filesystem>

#include "code_runner/probe.hpp"
#include "code_runner/runner.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"

namespace {

// Checks the fixed texts and tables around running a snippet: the wrappers for Go, Java and Rust,
// the time limits, the refusal of unknown languages, the JSON replies and the version line of a
// probe. Expected texts are compared whole, so a changed space or key order fails.
TEST(CodeRunnerWrappers, ExactLines) {
  // Go refuses to compile an unused import, so the last line uses fmt even when the snippet does
  // not.
  EXPECT_EQ(code_runner::wrap_go("fmt.Println(1)\nx := 2"),
            "package main\n\nimport \"fmt\"\n\nfunc main() {\nfmt.Println(1)\nx := 2\n"
            "_ = fmt.Println // suppress unused import\n}");
  EXPECT_EQ(
      code_runner::wrap_java("System.out.println(1);"),
      "public class Main {\n    public static void main(String[] args) {\nSystem.out.println(1);\n    }\n}");
  // The body goes between two newlines, so an empty one leaves a blank line.
  EXPECT_EQ(code_runner::wrap_rust(""), "fn main() {\n\n}");
}

TEST(CodeRunnerLimits, TheTableOfSteps) {
  struct Case {
    const char* id;
    std::uint64_t compile, run;
  } cases[] = {{"python", 0, 30}, {"javascript", 0, 30}, {"go", 0, 30},    {"c", 30, 10},
               {"cpp", 30, 10},   {"java", 30, 15},      {"rust", 60, 15}, {"bash", 0, 30}};
  for (const auto& c : cases) {
    auto l = code_runner::default_limits(c.id);
    ASSERT_TRUE(l) << c.id;
    EXPECT_EQ(l->compile_secs, c.compile) << c.id;
    EXPECT_EQ(l->run_secs, c.run) << c.id;
  }
}

// Ids match exactly, with no trimming or case folding, and the error quotes the id as given,
// spaces included.
TEST(CodeRunnerDispatch, UnknownIdsAreRefusedBeforeAnyFileIsWritten) {
  for (const char* id : {"Python", " python", "python ", "ruby", ""}) {
    EXPECT_FALSE(code_runner::default_limits(id)) << id;
    auto r = code_runner::run_language(id, "print(1)");
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), std::string("Unsupported language on desktop: '") + id + "'");
  }
  // Needs a temp directory that exists and was empty before the test, since a file left there by
  // something else would fail it too.
  EXPECT_TRUE(std::filesystem::is_empty(platform::paths::temp_dir()));
}

TEST(CodeRunnerReply, KeysInDeclaredOrder) {
  code_runner::RunResult r{"out\n", "err", -1, false, 1234};
  EXPECT_EQ(platform::to_json_text(platform::decode::encode(r)),
            R"({"stdout":"out\n","stderr":"err","exit_code":-1,"success":false,"elapsed_ms":1234})");
  code_runner::RuntimeInfo info{"go", true, "go version go1.19"};
  EXPECT_EQ(platform::to_json_text(platform::decode::encode(std::vector{info})),
            R"([{"language":"go","installed":true,"version":"go version go1.19"}])");
}

// The cut at the first newline comes before the trimming. Trimming first would turn "\nsecond"
// into "second" instead of an empty line.
TEST(RuntimeProbeFirstLine, Cases) {
  struct Case {
    std::string text, line;
  } cases[] = {
      {"Python 3.11.7\n", "Python 3.11.7"},
      {"v20.1.0", "v20.1.0"},
      {"  gcc (Debian) 12.2.0 \r\nCopyright\n", "gcc (Debian) 12.2.0"},
      {"\nsecond", ""},
      {"", ""},
      {"line\r", "line"},
      {"\xE2\x80\x83wide space\xE2\x80\x83\nnext", "wide space"},  // U+2003 is Unicode white space
  };
  for (const auto& c : cases) EXPECT_EQ(code_runner::first_line(c.text), c.line) << c.text;
}

}  // namespace
