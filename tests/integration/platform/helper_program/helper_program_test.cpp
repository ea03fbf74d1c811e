// The host's helpers are found beside it first (the build tree, `make install`), then in
// <prefix>/lib/quorbin-ai/ (the Debian package), from wherever the executable really lies.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// The probe's stdout when started from `exe`, asked for `name`.
std::string probe(const fs::path& exe, const std::string& name) {
  const std::string cmd = "'" + exe.string() + "' '" + name + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(::pclose(p), 0) << cmd;
  }
  return out;
}

TEST(HelperProgram, BesideTheExecutableFirstThenTheInstalledHelpersFolder) {
  struct Case {
    const char* what;
    bool beside, installed;
    const char* found;  // relative to the prefix
  };
  const Case cases[] = {
      {"beside only", true, false, "bin/quorbin-helper"},
      {"installed only", false, true, "lib/quorbin-ai/quorbin-helper"},
      {"both", true, true, "bin/quorbin-helper"},
      // Nothing to find: the place beside, so that the failure to start names it.
      {"neither", false, false, "bin/quorbin-helper"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path prefix = make_dir("prefix-" + std::to_string(++n));
    fs::create_directories(prefix / "bin");
    fs::copy_file(QUORBIN_HELPER_PROBE, prefix / "bin/quorbin-probe");
    if (c.beside) write_script(prefix / "bin/quorbin-helper", "#!/bin/sh\n");
    if (c.installed) write_script(prefix / "lib/quorbin-ai/quorbin-helper", "#!/bin/sh\n");
    EXPECT_EQ(probe(prefix / "bin/quorbin-probe", "quorbin-helper"), (prefix / c.found).string() + "\n");
  }
}

// The lookup follows the executable itself, not a link to it: a link elsewhere to an
// installed host finds the helpers of that install.
TEST(HelperProgram, ALinkToTheExecutableFindsTheHelpersOfItsTarget) {
  const fs::path prefix = make_dir("prefix");
  fs::create_directories(prefix / "bin");
  fs::copy_file(QUORBIN_HELPER_PROBE, prefix / "bin/quorbin-probe");
  write_script(prefix / "lib/quorbin-ai/quorbin-helper", "#!/bin/sh\n");
  const fs::path elsewhere = make_dir("elsewhere");
  fs::create_symlink(prefix / "bin/quorbin-probe", elsewhere / "quorbin-probe");
  EXPECT_EQ(probe(elsewhere / "quorbin-probe", "quorbin-helper"),
            (prefix / "lib/quorbin-ai/quorbin-helper").string() + "\n");
}

}  // namespace
