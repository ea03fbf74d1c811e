// What the redirect listener makes of the browser's request.
#include "sign_in_fixtures.hpp"

namespace {

TEST_F(SignIn, SuccessAnswersTheBrowserExchangesTheCodeAndNavigatesMain) {
  // The code is escaped here on purpose: 4%2F0AbC%20d%2Be decodes to "4/0AbC d+e", and the token
  // request below must carry it as 4%2F0AbC+d%2Be, the space now a plus. Passing the raw text
  // through would leave %20 in the body and fail the match.
  browser_sends(
      "GET /?state=x&code=4%2F0AbC%20d%2Be&scope=email%20openid HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto reply = start();
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(std::regex_match(*reply, std::regex("Browser opened, listening on port [0-9]+"))) << *reply;
  const auto port = port_of(*reply);

  // The authorization address: eight parameters in order.
  const std::string url = opened();
  const std::string redirect = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(port);
  // The challenge is 43 characters because a 32-byte SHA-256 digest takes that many in unpadded
  // base64url. The final newline is written by the browser script after each address, so matching
  // the whole text also proves that the browser was opened once.
  const std::regex shape(
      "https://accounts\\.example/o/oauth2/v2/auth\\?client_id=test-client-id\\.apps\\.example"
      "&redirect_uri=" +
      redirect +
      "&response_type=code&scope=openid%20email%20profile&code_challenge=[A-Za-z0-9_-]{43}"
      "&code_challenge_method=S256&access_type=offline&prompt=select_account\n");
  EXPECT_TRUE(std::regex_match(url, shape)) << url;

  // The browser's page, then the events and the navigation.
  const std::string page(google_auth::kSuccessPage);
  // Comparing the whole reply works because the browser script publishes its response file after
  // the connection has ended, never halfway through.
  EXPECT_EQ(response(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 388\r\n"
            "Connection: close\r\n\r\n" +
                page);
  ASSERT_TRUE(delivered());
  // Fatal checks on the sizes here and below protect the indexing that follows them.
  ASSERT_EQ(app->events().size(), 1u);
  EXPECT_EQ(app->events()[0].first, "google-auth-result");
  EXPECT_EQ(app->events()[0].second,
            R"({"id_token":"eyJ.hdr.sig","access_token":"ya29.A/b+c","email":"ana.b+x@example.com"})");
  ASSERT_EQ(app->scripts().size(), 1u);
  EXPECT_EQ(app->scripts()[0].first, "main");
  // The event holds the raw values, while the fragment holds percent-encoded ones: ya29.A/b+c
  // becomes ya29.A%2Fb%2Bc. Unescaped, a plus or an ampersand could be misread by a page that
  // parses the fragment as a query.
  EXPECT_EQ(app->scripts()[0].second,
            "window.location.href = 'https://front.example/desktop-auth#id_token=eyJ.hdr.sig"
            "&access_token=ya29.A%2Fb%2Bc&email=ana.b%2Bx%40example.com';");

  // The token request carries the decoded code, form-encoded again, and a verifier that
  // matches the challenge sent to the browser.
  const auto seen = google.seen();
  // Exactly two requests, in this order: the user-info call needs the access token that the token
  // reply supplies.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/token");
  EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
  std::smatch m;
  // The group captures the verifier, which exists nowhere else in the test; it is needed for the
  // challenge check and for the search for secrets in the log.
  const std::regex body(
      "code=4%2F0AbC\\+d%2Be&client_id=test-client-id\\.apps\\.example&client_secret=s3cr3t-Value"
      "&redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A" +
      std::to_string(port) + "&grant_type=authorization_code&code_verifier=([A-Za-z0-9_-]{86})");
  ASSERT_TRUE(std::regex_match(seen[0].body, m, body)) << seen[0].body;
  // The last character of the recorded address is the script's newline, so it is cut off before
  // parsing. query_of leaves values encoded, which is harmless here since base64url needs no
  // escaping.
  EXPECT_EQ(google_auth::pkce_challenge(m[1].str()),
            query_of(url.substr(0, url.size() - 1))["code_challenge"]);
  EXPECT_EQ(seen[1].path, "/oauth2/v2/userinfo");
  EXPECT_EQ(seen[1].authorization, "Bearer ya29.A/b+c");

  // The log: in order, and no secret in any line.
  ASSERT_TRUE(wait_until([&] { return log.joined().find("Navigating WKWebView") != std::string::npos; }));
  const std::string t(kTarget);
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
  // Lines from other log targets are dropped first; comparing the remaining list as a whole then
  // checks order, wording and the absence of extra lines.
  std::vector<std::string> ours;
  for (const auto& l : log.formatted())
    if (l.find(t) != std::string::npos) ours.push_back(l);
  EXPECT_EQ(ours, expected);
  const std::string all = log.joined();
  // The code is searched for in both its encoded and its decoded form, since either could slip
  // into a line.
  for (const std::string& secret :
       std::vector<std::string>{"s3cr3t", "4%2F0AbC", "4/0AbC", "eyJ.hdr", "ya29", m[1].str()}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

// Goes through the page command, which is given neither endpoints nor limits, so the fake provider
// plays no part. The unrelated payload shows that arguments are ignored.
TEST_F(SignIn, TheCommandAnswersAtOnceThroughThePageCommand) {
  // No code: the task ends without reaching Google's real endpoints.
  browser_sends("GET /?nothing=here HTTP/1.1\r\n\r\n");
  shell::Invocation inv;
  inv.command = "open_google_auth";
  inv.payload = platform::decode::Payload{platform::Value::parse(R"({"ignored": [1, 2]})")};
  inv.app = app;
  auto reply = quorbin_lib::cmd_open_google_auth(inv);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(
      std::regex_match(reply->get<std::string>(), std::regex("Browser opened, listening on port [0-9]+")));
  EXPECT_TRUE(opened().starts_with("https://accounts.google.com/o/oauth2/v2/auth?client_id=test-client-id"));
  expect_failure("No code in callback. Path: GET /?nothing=here HTTP/1.1");
}

TEST_F(SignIn, DeniedClosesTheBrowserConnectionWithoutAReply) {
  browser_sends("GET /?error=access_denied%20now&state=1 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(start());
  // An empty string means that the connection ended without a byte. Had the browser never
  // finished, response() would return "<no response file>" instead.
  EXPECT_EQ(response(), "");
  expect_failure("Google OAuth denied: access_denied now");
  EXPECT_TRUE(google.seen().empty());
}

// None of these counts as a code: Code differs in case, code has no value, codex is a longer name,
// and the ?code=3 in a header lies outside the request line.
TEST_F(SignIn, NoCodeNamesTheWholeFirstLine) {
  browser_sends("GET /?Code=1&code&codex=2 HTTP/1.1\r\nX: ?code=3\r\n\r\n");
  ASSERT_TRUE(start());
  EXPECT_EQ(response(), "");
  expect_failure("No code in callback. Path: GET /?Code=1&code&codex=2 HTTP/1.1");
}

// With an empty request the browser script shuts down its sending side, so the listener sees the
// end of the stream with nothing read. The error then ends right after "Path: ", while the log
// line says (empty).
TEST_F(SignIn, AnEmptyConnectionIsLoggedAsEmpty) {
  browser_sends("");
  ASSERT_TRUE(start());
  expect_failure("No code in callback. Path: ");
  EXPECT_NE(log.joined().find("INFO " + std::string(kTarget) + " Callback: (empty)"), std::string::npos);
}

// The limit is cut to 300 ms to keep the test short; the message still says 120 seconds, as its
// text does not follow the limit.
TEST_F(SignIn, NoRedirectInTimeReleasesThePort) {
  google_auth::Limits limits;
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
  // A socket still listening would let this connect succeed even if nobody accepted, because the
  // kernel completes connections into the backlog. A failure therefore shows that the listener is
  // closed.
  EXPECT_NE(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(s);
}

}  // namespace
