// The host's own end by a signal, with a model server running: a logout, a closed
// terminal and Ctrl-C end it as closing its window does (status 0, the server gone);
// SIGKILL, which the host cannot see, still takes the server with it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "e2e/harness/harness.hpp"
#include "platform/json.hpp"
#include "support/support.hpp"

namespace {

using e2e::Host;
using e2e::PageServer;
using e2e::Step;
namespace fs = std::filesystem;
namespace ts = testing_support;

struct Ending {
  int signal;
  int exit_status;  // as the harness reports it: the code, or 128 + the signal
};

class HostEnd : public ::testing::TestWithParam<Ending> {};

using testing_support::ends;

TEST_P(HostEnd, ModelServerEndsWithTheHost) {
  const Ending ending = GetParam();
  const fs::path home(std::getenv("HOME"));
  const fs::path exe = home / ".jan/engines/llama.cpp/linux-avx2-x64/llama-server";
  fs::create_directories(exe.parent_path());
  fs::create_symlink(ts::binary_dir() / "tests/fakes/llama-server", exe);
  const std::string model = (ts::sandbox() / "models/e2e-model.gguf").string();
  const fs::path pid_file = ts::sandbox() / "server.pid";
  const fs::path control = ts::sandbox() / "fake-control.json";
  const fs::path children = ts::sandbox() / "children";
  ts::write_file(
      control,
      platform::Value({{"pid_file", pid_file.string()}, {"children_file", children.string()}}).dump());
  ts::add_stub("nvidia-smi", "#!/bin/sh\nexit 0\n");

  PageServer front;
  front.page(
      "/", e2e::steps_page({
               Step::call("load", "jan_load_model", "{request: {model_path: " + e2e::js_quote(model) + "}}"),
           }));
  auto host = Host::start({.frontend_url = front.url("/"),
                           .env = {{"FAKE_LLAMA_CONTROL", control.string()}, {"PATH", std::getenv("PATH")}}});
  ASSERT_TRUE(host->wait_for_log("[JS] E2E done", std::chrono::seconds(90))) << host->stderr_text();
  ASSERT_TRUE(host->result("load").value_or("").starts_with("ok "))
      << host->result("load").value_or("<none>");

  const pid_t server = static_cast<pid_t>(std::stoi(ts::read_file(pid_file)));
  const int pidfd = ts::open_pidfd(server);
  ASSERT_GE(pidfd, 0) << "the model server is not running: " << std::strerror(errno);

  // The server's own child and double-forked grandchild go with it.
  std::vector<int> own;
  std::istringstream ids(ts::read_file(children));
  for (pid_t pid; ids >> pid;) own.push_back(ts::open_pidfd(pid));
  ASSERT_EQ(own.size(), 2u);

  ASSERT_EQ(::kill(host->pid(), ending.signal), 0);
  // Watched before the host is reaped: the harness then ends the host's whole group.
  EXPECT_TRUE(ends(pidfd)) << "the model server outlived the host";
  ::close(pidfd);
  for (int fd : own) {
    ASSERT_GE(fd, 0);
    const bool ended = ends(fd);
    EXPECT_TRUE(ended) << "a process of the model server outlived the host";
    if (!ended) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    ::close(fd);
  }
  EXPECT_EQ(host->wait_exit(), ending.exit_status) << host->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Signals, HostEnd,
                         ::testing::Values(Ending{SIGTERM, 0}, Ending{SIGHUP, 0}, Ending{SIGINT, 0},
                                           Ending{SIGKILL, 128 + SIGKILL}),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param.signal)); });

}  // namespace
