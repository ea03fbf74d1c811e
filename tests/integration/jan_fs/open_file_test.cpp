// Opening a file with the desktop's handler, through a stand-in xdg-open on the test PATH.
#include "jan_fs/open_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.hpp"

namespace {

using namespace testing_support;

// The stub prints each argument on a line of its own, so a file holding just the path and one line
// feed proves it arrived as a single argument, with its spaces, `;` and `$(id)` untouched by a
// shell. The file is read straight after the call with no polling, which works because the call
// returns after the opener has ended.
TEST(OpenFile, HandsThePathOverWholeAndWaitsForTheVerdict) {
  auto args = sandbox() / "opener-args";
  add_stub("xdg-open", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + args.string() + "'\n");
  const std::string path = "/docs/Báo cáo; quý 1 $(id).pdf";
  auto got = jan_fs::jan_open_file(path);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(read_file(args), path + "\n");
}

TEST(OpenFile, FailuresNameThePathAndTheReason) {
  struct Case {
    std::string what;
    std::string script;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"opener reports failure", "#!/bin/sh\nexit 4\n", "Launcher \"xdg-open\" failed with exit status: 4"},
      {"opener killed", "#!/bin/sh\nkill -KILL $$\n",
       "Launcher \"xdg-open\" failed with signal: 9 (SIGKILL)"},
  };
  const std::string path = "/nowhere/missing.pdf";
  for (const auto& c : cases) {
    add_stub("xdg-open", c.script);
    auto got = jan_fs::jan_open_file(path);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error(), "Failed to open file '" + path + "': " + c.reason) << c.what;
  }

  auto empty = make_dir("no-openers");
  // With an empty folder as PATH no opener can be found. The old value goes back before the
  // assertions, since a fatal one leaves the test at once.
  auto old = set_path(empty.string());
  auto none = jan_fs::jan_open_file(path);
  set_path(old);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().starts_with("Failed to open file '" + path + "': ")) << none.error();
  // The reason's wording is left open here, but it must not be empty.
  EXPECT_GT(none.error().size(), ("Failed to open file '" + path + "': ").size());
}

}  // namespace
