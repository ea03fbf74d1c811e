/*
 * Serves canned token and user-info replies from a local HTTP server and wires them to
 * open_google_auth in a gtest fixture. A test sets the replies, writes the browser's raw request
 * with browser_sends and only then calls start, because the browser script looks for that file as
 * soon as it is opened. Results come back by several routes: files in the test directory, requests
 * kept by the server, events and scripts kept by the app handle, and the captured log. They arrive
 * from other threads or processes, so the fixture polls with deadlines.
 */
#pragma once
// A whole sign-in against fake OAuth endpoints on 127.0.0.1. The desktop opener finds a
// stand-in `xdg-open` first on PATH: it records the authorization address and, like a browser
// after the user signed in, sends the request that the test wrote to the redirect address.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include "google_auth/callback.hpp"
#include "google_auth/pkce.hpp"
#include "google_auth/sign_in.hpp"
#include "lib/cmd_google_auth.hpp"
#include "platform/log.hpp"
#include "platform/url.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

// A bound, listening, non-blocking socket on 127.0.0.1 at a port the system picks (-1 on
// failure); `a` receives its address.
inline int loopback_listener(sockaddr_in& a) {
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  a = {};
  // The port stays 0 from the reset above, which makes bind choose a free one.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The order matters: getsockname replaces port 0 in `a` with the chosen port, so it must follow
  // a successful bind.
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 4) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (l >= 0) ::close(l);
    return -1;
  }
  return l;
}

// The browser: records its address; with a request file, sends it to the redirect address
// from a detached child and keeps whatever comes back.
constexpr std::string_view kBrowser = R"PY(#!/usr/bin/env python3
import os, socket, sys, urllib.parse
d = os.environ["OAUTH_TEST_DIR"]
url = sys.argv[1]
with open(os.path.join(d, "opened"), "a") as f:
    f.write(url + "\n")
req_path = os.path.join(d, "request")
if not os.path.exists(req_path):
    sys.exit(int(os.environ.get("OAUTH_TEST_OPEN_STATUS", "0")))
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        q = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
        port = int(q["redirect_uri"][0].rsplit(":", 1)[1])
        data = open(req_path, "rb").read()
        s = socket.create_connection(("127.0.0.1", port))
        s.settimeout(20)
        if data:
            s.sendall(data)
        else:
            s.shutdown(socket.SHUT_WR)
        got = b""
        try:
            while True:
                b = s.recv(65536)
                if not b:
                    break
                got += b
        except OSError:
            pass
        with open(os.path.join(d, "response.tmp"), "wb") as f:
            f.write(got)
        os.rename(os.path.join(d, "response.tmp"), os.path.join(d, "response"))
    os._exit(0)
sys.exit(0)
)PY";

// One request as it reached the server; a header that was not sent leaves its field empty.
struct Seen {
  std::string path, content_type, body, authorization;
  httplib::Headers headers;  // all of them, as the server read them
};

// The reply fields are read when a request arrives, so a test may change them between sign-ins.
// They are not under the mutex: set them before start, not while a sign-in is running.
class FakeGoogle {
 public:
  FakeGoogle() {
    server_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = token_status;
      res.set_content(token_body, "application/json");
    });
    server_.Get("/oauth2/v2/userinfo", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = userinfo_status;
      res.set_content(userinfo_body, "application/json");
    });
    // Binding happens before the thread starts, so the port is already known when endpoints() is
    // first called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop() makes listen_after_bind return; without it join would wait forever.
  ~FakeGoogle() {
    server_.stop();
    thread_.join();
  }
  google_auth::Endpoints endpoints() const {
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    return {"https://accounts.example/o/oauth2/v2/auth", base + "/token", base + "/oauth2/v2/userinfo"};
  }
  std::vector<Seen> seen() const {
    // Returns a copy made under the lock, as a server thread may be appending at that moment.
    std::lock_guard l(m_);
    return seen_;
  }
  int token_status = 200;
  int userinfo_status = 200;
  std::string token_body = R"({"access_token":"ya29.A/b+c","expires_in":3599,"refresh_token":"1//r",)"
                           R"("id_token":"eyJ.hdr.sig","token_type":"Bearer"})";
  std::string userinfo_body = R"({"id":"1","email":"ana.b+x@example.com","verified_email":true})";

 private:
  void record(const httplib::Request& req) {
    std::lock_guard l(m_);
    seen_.push_back({req.path, req.get_header_value("Content-Type"), req.body,
                     req.get_header_value("Authorization"), req.headers});
  }
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Declared after the thread but still ready before it runs, because the constructor body starts
  // it once all members exist.
  mutable std::mutex m_;
  std::vector<Seen> seen_;
};

constexpr std::string_view kTarget = "quorbin_ai_lib::google_auth";

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name keeps the request and response files of different tests apart.
    dir = make_dir("oauth-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    ::setenv("OAUTH_TEST_DIR", dir.c_str(), 1);
    ::setenv("GOOGLE_OAUTH_CLIENT_ID", "test-client-id.apps.example", 1);
    ::setenv("GOOGLE_CLIENT_SECRET", "s3cr3t-Value", 1);
    ::setenv("DESKTOP_FRONTEND_URL", "https://front.example", 1);
    add_stub("xdg-open", kBrowser);
    app = std::make_shared<RecordingAppHandle>();
  }
  // The browser sends `request` to the redirect address.
  void browser_sends(std::string_view request) { write_file(dir / "request", request); }

  std::expected<std::string, std::string> start(google_auth::Limits limits = {}) {
    // Success here only means that the flow began; its outcome arrives later through `app`, so
    // follow with delivered() or expect_failure().
    return google_auth::open_google_auth(app, google.endpoints(), limits);
  }
  // Waits for the task to deliver: one event and (with a window) one script.
  bool delivered() {
    // An earlier delivery satisfies this at once, so a test that signs in repeatedly needs a fresh
    // `app` before each start.
    return wait_until(
        [&] { return !app->events().empty() && (!app->has_main_window || !app->scripts().empty()); }, 30s);
  }
  std::string response() {
    // The script renames the finished file into place, so its existence means the reply is
    // complete. Remove the old file before another sign-in.
    wait_until([&] { return fs::exists(dir / "response"); }, 30s);
    return fs::exists(dir / "response") ? read_file(dir / "response") : "<no response file>";
  }
  std::string opened() { return fs::exists(dir / "opened") ? read_file(dir / "opened") : ""; }
  std::uint16_t port_of(const std::string& reply) {
    // Parses what follows the last space: "port 40123" gives 40123. Without a space, rfind's npos
    // plus one wraps to 0 and the whole text is parsed.
    return static_cast<std::uint16_t>(std::stoi(reply.substr(reply.rfind(' ') + 1)));
  }
  void expect_failure(const std::string& error) {
    // A failed ASSERT leaves only this helper, and the calling test continues.
    ASSERT_TRUE(delivered());
    ASSERT_EQ(app->events().size(), 1u);
    EXPECT_EQ(app->events()[0].first, "google-auth-error");
    // The event payload is JSON, so the error is compared as a quoted string.
    EXPECT_EQ(app->events()[0].second, platform::to_json_text(platform::Value(error)));
    ASSERT_EQ(app->scripts().size(), 1u);
    EXPECT_EQ(app->scripts()[0].second, "window.location.href = 'https://front.example/desktop-auth#error=" +
                                            platform::url::percent_encode(error) + "'; ");
    // The log line is awaited separately, as delivered() says nothing about whether it has been
    // written.
    EXPECT_TRUE(wait_until([&] {
      return log.joined().find("ERROR " + std::string(kTarget) + " OAuth error: " + error) !=
             std::string::npos;
    })) << log.joined();
  }

  fs::path dir;
  FakeGoogle google;
  LogCapture log;
  std::shared_ptr<RecordingAppHandle> app;
};

// Expects an address with a query of key=value pieces. Values stay percent-encoded, and a repeated
// key keeps its last value: "?a=1&b=x%20y&a=2" gives a "2" and b "x%20y".
inline std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  const auto q = url.find('?');
  std::string_view rest = std::string_view(url).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const auto eq = piece.find('=');
    out[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    // Needed to end the loop: npos plus one wraps to 0, so the last piece would never be removed.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}
