// Test entry: gives the process a private sandbox (HOME, TMPDIR, XDG folders) before any
// test runs, so tests never touch the real user's folders and can run in parallel.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/support.hpp"

namespace testing_support {
namespace {
fs::path g_sandbox;
}
const fs::path& sandbox() { return g_sandbox; }
}  // namespace testing_support

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const char* base_env = std::getenv("TMPDIR");
  std::string tmpl = std::string(base_env && *base_env ? base_env : "/tmp") + "/quorbin-test-XXXXXX";
  char* made = ::mkdtemp(tmpl.data());
  if (!made) return 2;
  testing_support::g_sandbox = fs::path(made);
  auto sub = [](const char* name) {
    auto p = testing_support::g_sandbox / name;
    fs::create_directories(p);
    return p.string();
  };
  ::setenv("HOME", sub("home").c_str(), 1);
  ::setenv("TMPDIR", sub("tmp").c_str(), 1);
  ::setenv("XDG_DATA_HOME", sub("data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", sub("cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", sub("config").c_str(), 1);
  // Loopback fakes must never be reached through a proxy of the machine.
  ::setenv("NO_PROXY", "127.0.0.1,localhost,::1", 1);
  ::setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
  // Guarded programs run under the guard of the build tree, which is not beside the tests.
  ::setenv("QUORBIN_RUN_GUARD", (testing_support::binary_dir() / "quorbin-run-guard").c_str(), 0);
  ::unsetenv("SERPER_API_KEY");
  ::unsetenv("DESKTOP_FRONTEND_URL");
  ::unsetenv("GOOGLE_OAUTH_CLIENT_ID");
  ::unsetenv("GOOGLE_CLIENT_SECRET");
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  if (!std::getenv("QUORBIN_KEEP_SANDBOX")) fs::remove_all(testing_support::g_sandbox, ec);
  return rc;
}
