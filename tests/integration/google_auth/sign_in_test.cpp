// A whole sign-in against fake OAuth endpoints on 127.0.0.1. The desktop opener finds a
// stand-in `xdg-open` first on PATH: it records the authorization address and, like a browser
// after the user signed in, sends the request that the test wrote to the redirect address.
#include "google_auth/sign_in.hpp"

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
#include "lib/cmd_google_auth.hpp"
#include "platform/log.hpp"
#include "platform/url.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

// A bound, listening, non-blocking socket on 127.0.0.1 at a port the system picks (-1 on
// failure); `a` receives its address.
int loopback_listener(sockaddr_in& a) {
  // Non-blocking, so a call on this listener returns at once when no connection waits; whoever
  // takes the descriptor has to poll for one.
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is still 0 for bind, which makes the system choose one. getsockname then
  // writes the chosen port back into `a`, and that is the address the tests connect to. The checks
  // stop at the first failure, so a bad descriptor never reaches bind.
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 4) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (l >= 0) ::close(l);
    return -1;
  }
  // From here the descriptor belongs to the caller; the tests hand it on to wait_for_callback.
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

// What one request to the fake provider carried. A header that was not sent is kept as an empty
// string.
struct Seen {
  std::string path, content_type, body, authorization;
};

// Plays the token and user-info endpoints on a thread of its own. The handlers read the public
// status and body fields when a request arrives, and no lock guards those fields, so a test sets
// them before it starts the sign-in that will use them.
class FakeGoogle {
 public:
  FakeGoogle() {
    // The request is recorded before the reply is filled in, so once the client has its answer,
    // seen() already contains the request.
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
    // Binding before the thread starts makes the port known to endpoints() without any exchange
    // between threads. The loop after it holds the constructor until the server runs, so that
    // neither a request nor stop() can come too early.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeGoogle() {
    // stop() makes listen_after_bind return, which lets join() finish. The thread must be joined
    // here, since destroying a joinable std::thread ends the program.
    server_.stop();
    thread_.join();
  }
  google_auth::Endpoints endpoints() const {
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    // The authorization address is never fetched: the fake browser only reads its query. The other
    // two lead to this server.
    return {"https://accounts.example/o/oauth2/v2/auth", base + "/token", base + "/oauth2/v2/userinfo"};
  }
  // Hands out a copy made under the lock, so a test can walk through it while the server may still
  // be adding requests.
  std::vector<Seen> seen() const {
    std::lock_guard l(m_);
    return seen_;
  }
  int token_status = 200;
  int userinfo_status = 200;
  // The slash and the plus in the access token show where it is escaped: the event and the
  // Authorization header carry `ya29.A/b+c`, the navigation address `ya29.A%2Fb%2Bc`.
  std::string token_body = R"({"access_token":"ya29.A/b+c","expires_in":3599,"refresh_token":"1//r",)"
                           R"("id_token":"eyJ.hdr.sig","token_type":"Bearer"})";
  std::string userinfo_body = R"({"id":"1","email":"ana.b+x@example.com","verified_email":true})";

 private:
  void record(const httplib::Request& req) {
    // Handlers run on the server's threads while the test thread may be in seen(), so both take
    // the same mutex.
    std::lock_guard l(m_);
    seen_.push_back(
        {req.path, req.get_header_value("Content-Type"), req.body, req.get_header_value("Authorization")});
  }
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<Seen> seen_;
};

constexpr std::string_view kTarget = "quorbin_ai_lib::google_auth";

// Runs a sign-in from the command to its outcome. start() returns only the command's reply; the
// outcome arrives later through `app` and the log, so tests wait with delivered() or response()
// before they look. The request must be written with browser_sends() before start(), because the
// stub checks for the file once, at launch. Without that file it just records the address and
// exits.
class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // A directory named after the test keeps the `request`, `opened` and `response` files of
    // different tests apart.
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
    return google_auth::open_google_auth(app, google.endpoints(), limits);
  }
  // Waits for the task to deliver: one event and (with a window) one script.
  bool delivered() {
    // Without a main window no script is expected, so the event alone counts. The lambda reads the
    // member `app` on each poll, which means a test that swaps the handle must do so before
    // start().
    return wait_until(
        [&] { return !app->events().empty() && (!app->has_main_window || !app->scripts().empty()); }, 30s);
  }
  std::string response() {
    // The stub writes under a temporary name and renames, so once the file exists it is complete.
    wait_until([&] { return fs::exists(dir / "response"); }, 30s);
    // The marker keeps two outcomes apart: an empty string means the connection closed without a
    // byte, the marker means the browser never finished.
    return fs::exists(dir / "response") ? read_file(dir / "response") : "<no response file>";
  }
  // The stub appends one line per launch, each ending in a line feed. An empty result means that
  // no browser was opened.
  std::string opened() { return fs::exists(dir / "opened") ? read_file(dir / "opened") : ""; }
  // Takes what follows the last space: "Browser opened, listening on port 43210" gives 43210. stoi
  // throws if that is not a number, so the reply has to be a success.
  std::uint16_t port_of(const std::string& reply) {
    return static_cast<std::uint16_t>(std::stoi(reply.substr(reply.rfind(' ') + 1)));
  }
  // Checks that one error text comes out in three forms: as JSON text in the event,
  // percent-encoded in the navigation address, and plain in the log. It expects exactly one event
  // and one script, so it needs a handle that is fresh for this attempt and has a main window. A
  // failed ASSERT leaves only this helper, not the calling test.
  void expect_failure(const std::string& error) {
    ASSERT_TRUE(delivered());
    ASSERT_EQ(app->events().size(), 1u);
    EXPECT_EQ(app->events()[0].first, "google-auth-error");
    EXPECT_EQ(app->events()[0].second, platform::to_json_text(platform::Value(error)));
    ASSERT_EQ(app->scripts().size(), 1u);
    EXPECT_EQ(app->scripts()[0].second, "window.location.href = 'https://front.example/desktop-auth#error=" +
                                            platform::url::percent_encode(error) + "'; ");
    // delivered() says nothing about the log, so the line is polled for instead of being read
    // once.
    EXPECT_TRUE(wait_until([&] {
      return log.joined().find("ERROR " + std::string(kTarget) + " OAuth error: " + error) !=
             std::string::npos;
    })) << log.joined();
  }

  fs::path dir;
  FakeGoogle google;
  LogCapture log;
  // Tests that run several attempts put a new handle here each time, so that the counts of events
  // and scripts start from zero.
  std::shared_ptr<RecordingAppHandle> app;
};

// Splits the query without decoding it: `?a=1&b=%20` gives a → `1` and b → `%20`. If a name occurs
// twice, the last value stays.
std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  const auto q = url.find('?');
  std::string_view rest = std::string_view(url).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const auto eq = piece.find('=');
    out[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    // The last piece has no `&` after it. Going on would compute npos + 1, which is 0, remove
    // nothing and loop forever.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

TEST_F(SignIn, SuccessAnswersTheBrowserExchangesTheCodeAndNavigatesMain) {
  browser_sends(
      "GET /?state=x&code=4%2F0AbC%20d%2Be&scope=email%20openid HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto reply = start();
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(std::regex_match(*reply, std::regex("Browser opened, listening on port [0-9]+"))) << *reply;
  // The port from the reply ties the steps together: the same number has to appear in the
  // authorization address, the token request and the log.
  const auto port = port_of(*reply);

  // The authorization address: eight parameters in order.
  const std::string url = opened();
  // The redirect address ends right after the port. The fake browser depends on that, as it turns
  // everything after the last colon into a number.
  const std::string redirect = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(port);
  // A SHA-256 digest has 32 bytes, which is 43 base64url characters without padding. The final
  // line feed comes from the stub, and since the whole text must match, a second launch would fail
  // here too.
  const std::regex shape(
      "https://accounts\\.example/o/oauth2/v2/auth\\?client_id=test-client-id\\.apps\\.example"
      "&redirect_uri=" +
      redirect +
      "&response_type=code&scope=openid%20email%20profile&code_challenge=[A-Za-z0-9_-]{43}"
      "&code_challenge_method=S256&access_type=offline&prompt=select_account\n");
  EXPECT_TRUE(std::regex_match(url, shape)) << url;

  // The browser's page, then the events and the navigation.
  const std::string page(google_auth::kSuccessPage);
  // The stub reads until the connection closes, so this is the entire reply. The length 388 is
  // written out, so a change to the page's size has to be made here as well.
  EXPECT_EQ(response(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 388\r\n"
            "Connection: close\r\n\r\n" +
                page);
  ASSERT_TRUE(delivered());
  ASSERT_EQ(app->events().size(), 1u);
  EXPECT_EQ(app->events()[0].first, "google-auth-result");
  // Compared as text, so the order of the keys counts and the token appears unescaped.
  EXPECT_EQ(app->events()[0].second,
            R"({"id_token":"eyJ.hdr.sig","access_token":"ya29.A/b+c","email":"ana.b+x@example.com"})");
  ASSERT_EQ(app->scripts().size(), 1u);
  EXPECT_EQ(app->scripts()[0].first, "main");
  EXPECT_EQ(app->scripts()[0].second,
            "window.location.href = 'https://front.example/desktop-auth#id_token=eyJ.hdr.sig"
            "&access_token=ya29.A%2Fb%2Bc&email=ana.b%2Bx%40example.com';");

  // The token request carries the decoded code, form-encoded again, and a verifier that
  // matches the challenge sent to the browser.
  const auto seen = google.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/token");
  EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
  std::smatch m;
  // The browser sent `4%2F0AbC%20d%2Be`, which decodes to `4/0AbC d+e`. Form encoding turns the
  // space into `+` and the real plus into `%2B`, giving `4%2F0AbC+d%2Be`. The group captures the
  // verifier for the checks below; its 86 characters lie within the 43 to 128 that PKCE allows.
  const std::regex body(
      "code=4%2F0AbC\\+d%2Be&client_id=test-client-id\\.apps\\.example&client_secret=s3cr3t-Value"
      "&redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A" +
      std::to_string(port) + "&grant_type=authorization_code&code_verifier=([A-Za-z0-9_-]{86})");
  ASSERT_TRUE(std::regex_match(seen[0].body, m, body)) << seen[0].body;
  // Hashing the captured verifier must give the challenge that went to the browser. The last
  // character cut from the address is the stub's line feed. The raw query value can be compared
  // because base64url needs no percent-encoding.
  EXPECT_EQ(google_auth::pkce_challenge(m[1].str()),
            query_of(url.substr(0, url.size() - 1))["code_challenge"]);
  EXPECT_EQ(seen[1].path, "/oauth2/v2/userinfo");
  EXPECT_EQ(seen[1].authorization, "Bearer ya29.A/b+c");

  // The log: in order, and no secret in any line.
  ASSERT_TRUE(wait_until([&] { return log.joined().find("Navigating WKWebView") != std::string::npos; }));
  const std::string t(kTarget);
  // `test-client-id.apps.example` is cut to its first 12 characters, `test-client-`. The callback
  // line stops at the path, because the query holds the code.
  const std::vector<std::string> expected = {
      "INFO " + t + " Opening Google OAuth URL (port=" + std::to_string(port) + ")",
      "INFO " + t + " [Auth] frontend_base=https://front.example  client_id=test-client-...",
      "INFO " + t + " Waiting for OAuth callback...",
      "INFO " + t + " Callback: GET /",
      "INFO " + t + " Exchanging code for tokens...",
      "INFO " + t + " OAuth success for: ana.b+x@example.com",
      "INFO " + t +
          " Navigating WKWebView to /desktop-auth (base=https://front.example) for: ana.b+x@example.com",
  };
  std::vector<std::string> ours;
  // Lines from other log targets are left out, and the rest must match exactly: a missing, extra
  // or reordered line fails.
  for (const auto& l : log.formatted())
    if (l.find(t) != std::string::npos) ours.push_back(l);
  EXPECT_EQ(ours, expected);
  const std::string all = log.joined();
  // The code is looked for both encoded and decoded, and the verifier is the one this run really
  // sent. The search covers the whole log, not just the lines of this target.
  for (const std::string& secret :
       std::vector<std::string>{"s3cr3t", "4%2F0AbC", "4/0AbC", "eyJ.hdr", "ya29", m[1].str()}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

TEST_F(SignIn, TheCommandAnswersAtOnceThroughThePageCommand) {
  // No code: the task ends without reaching Google's real endpoints.
  browser_sends("GET /?nothing=here HTTP/1.1\r\n\r\n");
  shell::Invocation inv;
  inv.command = "open_google_auth";
  // The command takes no arguments, and a key it does not know must not make it fail.
  inv.payload = platform::decode::Payload{platform::Value::parse(R"({"ignored": [1, 2]})")};
  inv.app = app;
  auto reply = quorbin_lib::cmd_open_google_auth(inv);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(
      std::regex_match(reply->get<std::string>(), std::regex("Browser opened, listening on port [0-9]+")));
  // This path uses the built-in endpoints instead of the fake ones. The address is only recorded
  // by the stub, so nothing is sent to it.
  EXPECT_TRUE(opened().starts_with("https://accounts.google.com/o/oauth2/v2/auth?client_id=test-client-id"));
  expect_failure("No code in callback. Path: GET /?nothing=here HTTP/1.1");
}

TEST_F(SignIn, DeniedClosesTheBrowserConnectionWithoutAReply) {
  // `%20` has to come out as a space in the message, which shows that the error value is decoded.
  browser_sends("GET /?error=access_denied%20now&state=1 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(start());
  // Empty rather than the marker text: the browser did connect, and the connection was closed
  // without a byte.
  EXPECT_EQ(response(), "");
  expect_failure("Google OAuth denied: access_denied now");
  EXPECT_TRUE(google.seen().empty());
}

TEST_F(SignIn, NoCodeNamesTheWholeFirstLine) {
  // None of these counts as a code: `Code` differs in case, `code` has no value, `codex` is
  // another name, and `?code=3` stands in a header line, not in the request line.
  browser_sends("GET /?Code=1&code&codex=2 HTTP/1.1\r\nX: ?code=3\r\n\r\n");
  ASSERT_TRUE(start());
  EXPECT_EQ(response(), "");
  expect_failure("No code in callback. Path: GET /?Code=1&code&codex=2 HTTP/1.1");
}

TEST_F(SignIn, AnEmptyConnectionIsLoggedAsEmpty) {
  // An empty request file makes the stub shut down its sending side, so the listener meets the end
  // of the stream without any data.
  browser_sends("");
  ASSERT_TRUE(start());
  expect_failure("No code in callback. Path: ");
  EXPECT_NE(log.joined().find("INFO " + std::string(kTarget) + " Callback: (empty)"), std::string::npos);
}

TEST_F(SignIn, NoRedirectInTimeReleasesThePort) {
  google_auth::Limits limits;
  // No request was written, so the browser never connects and this limit is what ends the wait.
  // The message speaks of 120 seconds whatever limit is set.
  limits.callback = 300ms;
  auto reply = start(limits);
  ASSERT_TRUE(reply);
  expect_failure("OAuth timeout: browser did not complete login within 120 seconds");
  // Nothing listens on the port any more.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_of(*reply));
  EXPECT_NE(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(s);
}

TEST_F(SignIn, TokenErrorsWithAndWithoutDescription) {
  struct Case {
    int status;
    std::string body, error;
  };
  // An `error` in the reply decides even with status 200. A null or absent description leaves
  // nothing after the dash, and a null token counts as a missing one.
  const Case cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"Bad Request"})",
       "Token exchange error: invalid_grant — Bad Request"},
      {400, R"({"error":"invalid_grant","error_description":null})",
       "Token exchange error: invalid_grant — "},
      {200, R"({"error":"x","id_token":"i","access_token":"a"})", "Token exchange error: x — "},
      {200, R"({"access_token":"a"})", "No id_token in response"},
      {200, R"({"id_token":"i","access_token":null})", "No access_token in response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    google.token_status = c.status;
    google.token_body = c.body;
    app = std::make_shared<RecordingAppHandle>();
    // Without this, response() would find the file from the previous case and return at once.
    fs::remove(dir / "response");
    browser_sends("GET /?code=abc HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(start());
    // The browser was told of success before the exchange failed.
    EXPECT_EQ(response().substr(0, 15), "HTTP/1.1 200 OK");
    expect_failure(c.error);
  }
}

// The message carries the HTTP client's wording, never the JSON reader's diagnostics: those
// name the records and can quote the reply, a token included.
TEST_F(SignIn, UnreadableRepliesAreParseFailures) {
  const std::string token_failed = "Token parse failed: error decoding response body";
  const std::string userinfo_failed = "UserInfo parse failed: error decoding response body";
  struct Case {
    std::string token, userinfo, error;
  };
  // A repeated key, a bare string, an array and a number in place of a token all count as
  // unreadable. The last two rows need a token reply that parses, or the user-info step would not
  // be reached.
  const Case cases[] = {
      {"<html>not json</html>", "{}", token_failed},
      {R"({"id_token":"i","id_token":"j","access_token":"a"})", "{}", token_failed},
      {R"("ya29.secret-token")", "{}", token_failed},
      {R"(["ya29.secret-token"])", "{}", token_failed},
      {R"({"id_token":"i","access_token":7})", "{}", token_failed},
      {R"({"id_token":"i","access_token":"a"})", "[1,2]", userinfo_failed},
      {R"({"id_token":"i","access_token":"a"})", R"({"email":["ya29.secret-token"]})", userinfo_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token + " / " + c.userinfo);
    google.token_body = c.token;
    google.userinfo_body = c.userinfo;
    app = std::make_shared<RecordingAppHandle>();
    fs::remove(dir / "response");
    browser_sends("GET /?code=abc HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(start());
    expect_failure(c.error);
  }
  // One capture spans all cases, so a single search at the end covers every failure above.
  const std::string all = log.joined();
  for (const char* leak : {"ya29.secret", "struct", "TokenResponse", "UserInfoResponse"})
    EXPECT_EQ(all.find(leak), std::string::npos) << leak;
}

TEST_F(SignIn, AProviderThatCannotBeReachedIsARequestFailure) {
  // A port that was free a moment ago.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(probe);
  // The probe socket is closed by now, so nothing listens there and the connection is refused. The
  // port is turned back to host order for use in the address text.
  const int dead = ntohs(a.sin_port);
  google_auth::Endpoints e = google.endpoints();
  e.token = "http://127.0.0.1:" + std::to_string(dead) + "/token";
  browser_sends("GET /?code=abc HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(google_auth::open_google_auth(app, e));
  ASSERT_TRUE(delivered());
  // Only the start is compared, because the rest is the wording of the failed connection. The
  // leading quote is there because the event carries JSON text.
  EXPECT_TRUE(app->events()[0].second.starts_with("\"Token request failed: ")) << app->events()[0].second;
}

// The user-info reply's status is not looked at: an error object (here with 401) has no
// e-mail address, and the sign-in succeeds without one.
TEST_F(SignIn, UserInfoWithoutEmailSucceedsWithAnEmptyAddress) {
  google.userinfo_status = 401;
  google.userinfo_body = R"({"error":{"code":401,"message":"Invalid Credentials"}})";
  browser_sends("GET /?code=abc HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(start());
  ASSERT_TRUE(delivered());
  EXPECT_EQ(app->events()[0].first, "google-auth-result");
  EXPECT_EQ(app->events()[0].second, R"({"id_token":"eyJ.hdr.sig","access_token":"ya29.A/b+c","email":""})");
  // The parameter stays in the address with an empty value instead of being left out.
  EXPECT_TRUE(app->scripts()[0].second.ends_with("&email=';")) << app->scripts()[0].second;
}

TEST_F(SignIn, InvalidUtf8InTheCodeExchangesTheEmptyCode) {
  // `%FF%C3` does not decode to valid UTF-8. The first `code` still decides, as an empty string;
  // the valid second one is not used in its place.
  browser_sends("GET /?code=%FF%C3&code=second HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(start());
  EXPECT_EQ(response().substr(0, 15), "HTTP/1.1 200 OK");
  ASSERT_TRUE(delivered());
  ASSERT_FALSE(google.seen().empty());
  EXPECT_TRUE(google.seen()[0].body.starts_with("code=&client_id=")) << google.seen()[0].body;
  EXPECT_EQ(app->events()[0].first, "google-auth-result");
}

TEST_F(SignIn, WithoutWindowMainSuccessLogsAnErrorAndFailureStaysQuiet) {
  app->has_main_window = false;
  browser_sends("GET /?code=abc HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(start());
  ASSERT_TRUE(delivered());
  EXPECT_EQ(app->events()[0].first, "google-auth-result");
  // The event goes out whether or not there is a window, and the log line may follow it, so it is
  // waited for separately.
  ASSERT_TRUE(wait_until([&] {
    return log.joined().find("ERROR " + std::string(kTarget) +
                             " Could not get webview window 'main' for navigation") != std::string::npos;
  }));
  EXPECT_EQ(log.joined().find("Navigating"), std::string::npos);

  // A failure without the window: the event still goes out, and only the error line is logged.
  auto failed = std::make_shared<RecordingAppHandle>();
  failed->has_main_window = false;
  app = failed;
  fs::remove(dir / "response");
  browser_sends("GET /?error=access_denied HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_until([&] { return !failed->events().empty(); }, 30s));
  EXPECT_EQ(failed->events()[0], (std::pair<std::string, std::string>{
                                     "google-auth-error", "\"Google OAuth denied: access_denied\""}));
  EXPECT_TRUE(failed->scripts().empty());
  // Gives a stray line time to arrive; checking at once would prove little about what is not
  // logged.
  std::this_thread::sleep_for(100ms);
  const std::string all = log.joined();
  const auto denied = all.find("OAuth error: Google OAuth denied: access_denied");
  ASSERT_NE(denied, std::string::npos);
  // The line feed that ends the error line must be the last character of the log. If there were
  // none, npos + 1 would be 0 and the check would fail as well.
  EXPECT_EQ(all.find('\n', denied) + 1, all.size()) << "nothing is logged after the error line";
}

TEST_F(SignIn, MissingCredentialsOpenNothingAndKeepNoPort) {
  ::setenv("GOOGLE_OAUTH_CLIENT_ID", "", 1);
  ::setenv("GOOGLE_CLIENT_SECRET", "", 1);
  // Empty values are treated like missing ones. With both empty, the client id is the one
  // reported; the secret is named once the id is set.
  auto reply = start();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Google OAuth not configured: set GOOGLE_OAUTH_CLIENT_ID");
  ::setenv("GOOGLE_OAUTH_CLIENT_ID", "id", 1);
  reply = start();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Google OAuth not configured: set GOOGLE_CLIENT_SECRET");
  EXPECT_EQ(opened(), "");
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(log.joined().find("Opening Google OAuth URL"), std::string::npos);
}

TEST_F(SignIn, ABrowserThatCannotBeLaunchedFailsTheCommandAfterTheLogLines) {
  ::setenv("OAUTH_TEST_OPEN_STATUS", "3", 1);
  // The stub uses this exit status only when there is no request file, so browser_sends() must not
  // be called here.
  auto reply = start();
  ::unsetenv("OAUTH_TEST_OPEN_STATUS");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("Failed to open browser: ")) << reply.error();
  EXPECT_NE(log.joined().find("[Auth] frontend_base="), std::string::npos);
  // Leaves time for an event that should not come: a failed launch is reported through the
  // command's reply alone.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(app->events().empty());
}

// The second log line shows the first 12 characters (not bytes) of the client id, or the
// whole of a shorter one, always followed by "...".
TEST_F(SignIn, TheLogShowsTheClientIdCutAtTwelveCharacters) {
  // The last id is 13 letters of two bytes each. Twelve characters are 24 bytes, whereas a cut at
  // 12 bytes would show only six letters.
  const std::pair<std::string, std::string> cases[] = {
      {"short", "short..."},
      {"exactly12chr", "exactly12chr..."},
      {"abcdefghijklmnop.apps", "abcdefghijkl..."},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9..."},
  };
  // The browser cannot be launched: the command ends after its two log lines.
  ::setenv("OAUTH_TEST_OPEN_STATUS", "3", 1);
  for (const auto& [id, shown] : cases) {
    ::setenv("GOOGLE_OAUTH_CLIENT_ID", id.c_str(), 1);
    ASSERT_FALSE(start());
    const std::vector<std::string> lines = log.formatted();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "INFO " + std::string(kTarget) +
                                " [Auth] frontend_base=https://front.example  client_id=" + shown)
        << id;
  }
  ::unsetenv("OAUTH_TEST_OPEN_STATUS");
}

TEST_F(SignIn, TwoCallsListenOnTwoPorts) {
  google_auth::Limits limits;
  limits.callback = 300ms;
  auto a = start(limits);
  auto b = start(limits);
  ASSERT_TRUE(a && b);
  EXPECT_NE(port_of(*a), port_of(*b));
  // Neither call gets a redirect, so both run into their time limit and each delivers one event to
  // the shared handle.
  EXPECT_TRUE(wait_until([&] { return app->events().size() == 2; }, 30s));
}

// What the listener judges is its one read. The browser sends its first segment, and any
// later one only once the listener has closed the connection, so no later byte can reach
// that read; a request longer than the 8192-byte buffer loses what lies past it.
TEST(WaitForCallback, OnlyTheFirstReadIsExamined) {
  // `code=late` begins beyond offset 9010 (10 characters, then 9000 of padding), well past the
  // 8192 bytes of one read.
  const std::string long_request = "GET /?pad=" + std::string(9000, 'a') + "&code=late HTTP/1.1\r\n\r\n";
  const std::string prefix = "No code in callback. Path: ";
  struct Case {
    const char* name;
    std::vector<std::string> segments;
    std::string error_start;
    std::size_t error_max;
  };
  // The upper bound shows that nothing past the first read got into the message: `GET /?st` is 8
  // characters, so the error may be at most the prefix plus 8.
  const Case cases[] = {
      {"first line split",
       {"GET /?st", "ate=1&code=late HTTP/1.1\r\n\r\n"},
       prefix + "GET /?st",
       prefix.size() + 8},
      {"longer than the buffer", {long_request}, prefix + "GET /?pad=aaaa", prefix.size() + 8192},
  };
  for (const auto& c : cases) {
    sockaddr_in a{};
    const int l = loopback_listener(a);
    ASSERT_GE(l, 0);
    // wait_for_callback blocks the test thread, so the browser needs its own. `c` is captured by
    // reference, which holds because the thread is joined before the case ends.
    std::thread browser([a, &c] {
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
      for (std::size_t i = 0; i < c.segments.size(); ++i) {
        if (i > 0) {
          char buf[16];
          // Returns only when the listener has closed or reset the connection. The send that
          // follows may hit a closed peer, and MSG_NOSIGNAL keeps that from killing the process
          // with SIGPIPE.
          while (::recv(s, buf, sizeof buf, 0) > 0) {
          }
        }
        ::send(s, c.segments[i].data(), c.segments[i].size(), MSG_NOSIGNAL);
      }
      char buf[16];
      while (::recv(s, buf, sizeof buf, 0) > 0) {
      }
      ::close(s);
    });
    auto r = google_auth::wait_for_callback({l, "v", "http://127.0.0.1:1", "id", "secret"},
                                            google_auth::Endpoints{"", "http://127.0.0.1:1/token", ""}, {});
    // Joined before the first ASSERT, which could otherwise leave the function with the thread
    // still joinable and end the program.
    browser.join();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.name << ": " << r.error().substr(0, 80);
    EXPECT_LE(r.error().size(), c.error_max) << c.name;
    EXPECT_EQ(r.error().find("code=late"), std::string::npos) << c.name;
  }
}

TEST(WaitForCallback, ASilentPeerIsGivenUpAfterTheReadLimit) {
  sockaddr_in a{};
  const int l = loopback_listener(a);
  ASSERT_GE(l, 0);
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the connection from the listen backlog before anyone accepts it, so one
  // thread can connect first and then run the listener.
  ASSERT_EQ(::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  google_auth::Limits limits;
  // Only the read limit is shortened: the peer is connected already and simply never sends
  // anything.
  limits.read = 200ms;
  auto r = google_auth::wait_for_callback({l, "v", "r", "id", "secret"}, {}, limits);
  ::close(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Timed out reading the OAuth callback");
}

TEST(WaitForCallback, AListenerThatIsNoSocketCannotBeTakenOver) {
  // The failure must come back as an error value. Only its prefix is compared, since the system's
  // own text follows.
  auto r = google_auth::wait_for_callback({-1, "v", "r", "id", "secret"}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("from_std failed: ")) << r.error();
}

}  // namespace
