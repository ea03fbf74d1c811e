// The host's end during run_native_code: a clean end (a logout, a closed terminal, Ctrl-C)
// ends the run and leaves no run folder; after SIGKILL the next host's first run removes
// the folder the killed one left.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness/harness.hpp"
#include "support/support.hpp"

namespace {

using e2e::Host;
using e2e::PageServer;
using e2e::Step;
namespace fs = std::filesystem;
namespace ts = testing_support;

std::vector<fs::path> run_folders() {
  std::vector<fs::path> out;
  // Searching from position 0 backwards can match only at the start of the name, so this is a
  // prefix test.
  for (const auto& e : fs::directory_iterator(std::getenv("TMPDIR")))
    if (e.path().filename().string().rfind("scrivlo_run_", 0) == 0) out.push_back(e.path());
  return out;
}

// A host whose page starts a bash run of `code`.
std::unique_ptr<Host> host_running(PageServer& front, const std::string& code) {
  front.page("/", e2e::steps_page({Step::call("run", "run_native_code",
                                              "{language: 'bash', code: " + e2e::js_quote(code) + "}")}));
  return Host::start({.frontend_url = front.url("/"), .env = {{"PATH", std::getenv("PATH")}}});
}

class CleanEnd : public ::testing::TestWithParam<int> {};

TEST_P(CleanEnd, EndsTheRunAndLeavesNoRunFolder) {
  // With pid 41234 this gives 39234.4731, a sleep of almost eleven hours; even the shortest,
  // 390.4731 seconds, outlasts the 90-second wait below.
  const std::string marker = "39" + std::to_string(::getpid() % 1000) + ".4731";
  PageServer front;
  auto host = host_running(front, "sleep " + marker);
  // The length 6 keeps the NUL after "sleep", which a plain literal would lose. Linux lists a
  // process's arguments NUL-separated in its cmdline under /proc, so this text fits the sleep
  // itself and not a shell whose script has a space there.
  const std::string sleeper = std::string("sleep\0", 6) + marker;
  ASSERT_TRUE(ts::wait_until([&] { return ts::processes_with(sleeper) == 1; }, std::chrono::seconds(90)))
      << host->stderr_text();
  // Without this check, the empty list expected later could also mean that no folder was ever
  // made.
  ASSERT_EQ(run_folders().size(), 1u);
  ASSERT_EQ(::kill(host->pid(), GetParam()), 0);
  // Death by a signal would be reported as 128 plus its number, 143 for SIGTERM, so 0 shows that
  // the host exited by itself.
  EXPECT_EQ(host->wait_exit(), 0) << host->stderr_text();
  EXPECT_EQ(run_folders(), std::vector<fs::path>{}) << "a run folder outlived the host";
  EXPECT_EQ(ts::processes_with(sleeper), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, CleanEnd, ::testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(KilledHost, TheNextHostsRunRemovesTheFolderLeftBehind) {
  const std::string marker = "39" + std::to_string(::getpid() % 1000) + ".5731";
  const std::string sleeper = std::string("sleep\0", 6) + marker;
  {
    PageServer front;
    auto host = host_running(front, "sleep " + marker);
    ASSERT_TRUE(ts::wait_until([&] { return ts::processes_with(sleeper) == 1; }, std::chrono::seconds(90)))
        << host->stderr_text();
    ASSERT_EQ(::kill(host->pid(), SIGKILL), 0);
    EXPECT_EQ(host->wait_exit(), 128 + SIGKILL);
  }
  // Listed after the first host is reaped and before the second starts, so the folder found can
  // only be the killed one's.
  const auto left = run_folders();
  ASSERT_EQ(left.size(), 1u) << "a killed host cannot clear its run folder";

  PageServer front;
  auto host = host_running(front, "echo next");
  ASSERT_TRUE(host->wait_for_log("[JS] E2E done", std::chrono::seconds(90))) << host->stderr_text();
  EXPECT_TRUE(host->result("run").value_or("").starts_with("ok ")) << host->result("run").value_or("<none>");
  EXPECT_FALSE(fs::exists(left.front())) << "the run folder of the killed host is still there";
  // Stricter than the line above: the second run's own folder must be gone too.
  EXPECT_EQ(run_folders(), std::vector<fs::path>{});
}

}  // namespace
