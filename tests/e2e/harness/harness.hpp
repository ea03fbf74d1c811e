#pragma once
// End-to-end harness: the real host binary in a real window under Xvfb.
//
//   e2e::PageServer front;                       // cpp-httplib on 127.0.0.1, a free port
//   front.page("/", e2e::steps_page({
//       e2e::Step::call("info", "get_app_build_info"),
//       e2e::Step::call("log", "jan_debug_log", "{msg: 'hi'}"),
//       e2e::Step::script("custom", "return document.title;"),
//   }));
//   auto host = e2e::Host::start({.frontend_url = front.url("/")});
//   ASSERT_TRUE(host->wait_for_log("E2E done"));
//   EXPECT_EQ(host->result("info"), "ok {\"build\":\"180\",\"version\":\"" QUORBIN_VERSION "\"}");
//   host->screenshot("build-info");               // ${QUORBIN_BINARY_DIR}/e2e-artifacts/build-info.png
//
// Each step runs in order in the page: `await window.__QUORBIN__.invoke(cmd, args)` (or the
// given async body), then reports through jan_debug_log as "E2E <name> ok <JSON value>" or
// "E2E <name> err <error text>"; "E2E done" follows the last step. The test reads the
// outcomes from the host's log file. result(name) gives the text after "E2E <name> ".
//
// Host::start gives the host the test process's sandbox (HOME, TMPDIR, XDG_DATA_HOME,
// XDG_CACHE_HOME, set by tests/support), DESKTOP_FRONTEND_URL, its own Xvfb display and any
// extra environment. Running as root, WebKit's sandbox is switched off for the test host only.
// The host is killed (and Xvfb stopped) when the Host object goes.
//
// Every test that uses this runs under quorbin-test-session (test_session.cpp; ctest and
// scripts/bench do that): the hosts and windows share the session bus of that test alone,
// ended with it, and the test fails when any process it started is left running. Xvfb
// refuses to start without a session bus.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves fixed pages on 127.0.0.1 from a thread of the test process.
class PageServer {
 public:
  PageServer();
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;
  // Serves `html` at `path` (text/html; charset=utf-8).
  void page(const std::string& path, std::string html);
  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>"; host_name replaces 127.0.0.1 (e.g. "localhost").
  std::string url(const std::string& path = "/", const std::string& host_name = "127.0.0.1") const;
  httplib::Server& server() { return *server_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

struct Step {
  std::string name;
  std::string body;  // body of an async function; its value is reported
  // await window.__QUORBIN__.invoke(command, <args_js>)
  static Step call(std::string name, std::string command, std::string args_js = "{}");
  static Step script(std::string name, std::string body_js);
};
// A page that runs the steps once loaded, then reports "E2E done". `head_js` runs first
// (inline, before the steps), e.g. to set up handlers.
std::string steps_page(const std::vector<Step>& steps, const std::string& head_js = "");

// A JavaScript string literal (for URLs and names built into page scripts).
std::string js_quote(const std::string& s);

struct HostOptions {
  std::string frontend_url;
  bool set_frontend_url = true;
  std::vector<std::pair<std::string, std::string>> env;  // extra or overriding variables
  fs::path binary;  // the host executable to start; empty: the build's quorbin-ai
};

// A private X server (Xvfb -displayfd on a free display, 1600x1000), stopped when it goes.
// Host::start makes its own; in-process window tests make one and set DISPLAY to it.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class Host {
 public:
  static std::unique_ptr<Host> start(const HostOptions& options);
  ~Host();

  // Polls the log file until it holds `text`.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = 60s) const;
  std::string log_text() const;
  // XDG_DATA_HOME/com.quorai.code/logs/Quorbin AI.log of the test process (the host's, unless
  // a test overrides XDG_DATA_HOME through HostOptions::env). Usable before start().
  static fs::path log_file();
  std::string stdout_text() const;
  std::string stderr_text() const;
  // The text after "E2E <name> " on its log line; none when the step has not reported.
  std::optional<std::string> result(const std::string& name) const;
  // Waits for the host to end; its exit status, or none when it is still running.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s);
  // ImageMagick `import -window root` into ${QUORBIN_BINARY_DIR}/e2e-artifacts/<name>.png.
  fs::path screenshot(const std::string& name) const;
  pid_t pid() const { return pid_; }
  // The X display the host runs on.
  const std::string& display() const { return xvfb_->display(); }

 private:
  Host() = default;
  std::unique_ptr<Xvfb> xvfb_;
  pid_t pid_ = -1;
  fs::path out_, err_;
  std::optional<int> status_;
};

}  // namespace e2e
