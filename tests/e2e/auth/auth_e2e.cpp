// Google sign-in through the real host: the page starts it with `open_google_auth`, a
// stand-in browser sends the redirect to the host's loopback listener, and the outcome comes
// back to the frontend by the navigation of window `main` to /desktop-auth. The stand-in
// sends no code, so nothing reaches Google's real endpoints.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/harness/harness.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Host;
using e2e::PageServer;
using e2e::Step;

// Records the address it was asked to open, then sends the user's refusal to the redirect
// address from a detached child, as a browser would after the user pressed "Cancel".
constexpr std::string_view kBrowser = R"PY(#!/usr/bin/env python3
import os, socket, sys, urllib.parse
url = sys.argv[1]
with open(os.environ["AUTH_E2E_OPENED"], "a") as f:
    f.write(url + "\n")
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        q = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
        port = int(q["redirect_uri"][0].rsplit(":", 1)[1])
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /?error=access_denied&state=x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        s.settimeout(20)
        try:
            while s.recv(4096):
                pass
        except OSError:
            pass
    os._exit(0)
)PY";

TEST(AuthE2E, ARefusedSignInNavigatesMainToDesktopAuthWithTheError) {
  testing_support::add_stub("xdg-open", kBrowser);
  const auto opened = testing_support::make_dir("auth-e2e") / "opened";
  PageServer front;
  front.page(
      "/",
      e2e::steps_page({
          Step::script("listen", "return await window.__QUORBIN__.listen('google-auth-error', () => {});"),
          Step::call("auth", "open_google_auth", "{ignored: true}"),
      }));
  front.page("/desktop-auth",
             e2e::steps_page({Step::script("hash", "return location.pathname + location.hash;")}));
  auto host = Host::start({.frontend_url = front.url(""),
                           .env = {{"GOOGLE_OAUTH_CLIENT_ID", "e2e-client.apps.example"},
                                   {"GOOGLE_CLIENT_SECRET", "e2e-secret"},
                                   {"AUTH_E2E_OPENED", opened.string()}}});
  ASSERT_TRUE(host->wait_for_log("E2E hash ")) << host->log_text();
  host->screenshot("auth-refused");

  // The frontend cannot listen to the events; it learns the outcome from the address.
  EXPECT_EQ(host->result("listen"), "err Command plugin:event|listen not allowed by ACL");
  const auto auth = host->result("auth");
  ASSERT_TRUE(auth);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(*auth, m, std::regex(R"re(ok "Browser opened, listening on port ([0-9]+)")re")))
      << *auth;
  EXPECT_EQ(host->result("hash"), R"(ok "/desktop-auth#error=Google%20OAuth%20denied%3A%20access_denied")");

  const std::string url = testing_support::read_file(opened);
  EXPECT_TRUE(
      url.starts_with("https://accounts.google.com/o/oauth2/v2/auth?client_id=e2e-client.apps.example"
                      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                      m[1].str() + "&response_type=code"))
      << url;
  const std::string log = host->log_text();
  EXPECT_NE(
      log.find("[quorbin_ai_lib::google_auth][INFO] Opening Google OAuth URL (port=" + m[1].str() + ")"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("[quorbin_ai_lib::google_auth][INFO] Callback: GET /\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[quorbin_ai_lib::google_auth][ERROR] OAuth error: Google OAuth denied: access_denied"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("e2e-secret"), std::string::npos);
}

TEST(AuthE2E, WithoutCredentialsTheCommandRejectsAndOpensNothing) {
  testing_support::add_stub("xdg-open", kBrowser);
  const auto opened = testing_support::make_dir("auth-e2e-none") / "opened";
  PageServer front;
  front.page("/", e2e::steps_page({Step::call("auth", "open_google_auth")}));
  auto host = Host::start({.frontend_url = front.url("/"),
                           .env = {{"GOOGLE_OAUTH_CLIENT_ID", ""},
                                   {"GOOGLE_CLIENT_SECRET", "set"},
                                   {"AUTH_E2E_OPENED", opened.string()}}});
  ASSERT_TRUE(host->wait_for_log("[JS] E2E done")) << host->log_text();
  EXPECT_EQ(host->result("auth"), "err Google OAuth not configured: set GOOGLE_OAUTH_CLIENT_ID");
  EXPECT_FALSE(std::filesystem::exists(opened));
}

}  // namespace
