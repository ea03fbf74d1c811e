// How the token and user-info replies of the provider end a sign-in.
#include "sign_in_fixtures.hpp"

namespace {

TEST_F(SignIn, TokenErrorsWithAndWithoutDescription) {
  struct Case {
    int status;
    std::string body, error;
  };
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
  const std::string all = log.joined();
  for (const char* leak : {"ya29.secret", "struct", "TokenResponse", "UserInfoResponse"})
    EXPECT_EQ(all.find(leak), std::string::npos) << leak;
}

TEST_F(SignIn, AProviderThatCannotBeReachedIsARequestFailure) {
  // A port that was free a moment ago.
  const int dead = testing_support::unused_loopback_port();
  google_auth::Endpoints e = google.endpoints();
  e.token = "http://127.0.0.1:" + std::to_string(dead) + "/token";
  browser_sends("GET /?code=abc HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(google_auth::open_google_auth(app, e));
  ASSERT_TRUE(delivered());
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
  EXPECT_TRUE(app->scripts()[0].second.ends_with("&email=';")) << app->scripts()[0].second;
}

// A token reply is outside text: an access token that would end the Authorization header
// and start one of its own is refused by the client, and the user-info request never leaves.
TEST_F(SignIn, AnAccessTokenThatWouldSplitItsHeaderIsNeverSent) {
  const char* tokens[] = {R"(ya29\r\nX-Injected: yes)", R"(ya29\nX-Injected: yes)",
                          R"(ya29\rX-Injected: yes)", R"(ya29\u0000X-Injected: yes)"};
  for (const char* token : tokens) {
    SCOPED_TRACE(token);
    google.token_body = std::string(R"({"id_token":"i","access_token":")") + token + "\"}";
    app = std::make_shared<RecordingAppHandle>();
    fs::remove(dir / "response");
    browser_sends("GET /?code=abc HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(start());
    expect_failure("Token parse failed: error decoding response body");
  }
  const auto seen = google.seen();
  EXPECT_EQ(seen.size(), std::size(tokens));
  for (const auto& s : seen) {
    EXPECT_EQ(s.path, "/token");
    EXPECT_EQ(s.headers.count("X-Injected"), 0u);
  }
  EXPECT_EQ(log.joined().find("ya29"), std::string::npos);
}

TEST_F(SignIn, InvalidUtf8InTheCodeExchangesTheEmptyCode) {
  browser_sends("GET /?code=%FF%C3&code=second HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(start());
  EXPECT_EQ(response().substr(0, 15), "HTTP/1.1 200 OK");
  ASSERT_TRUE(delivered());
  ASSERT_FALSE(google.seen().empty());
  EXPECT_TRUE(google.seen()[0].body.starts_with("code=&client_id=")) << google.seen()[0].body;
  EXPECT_EQ(app->events()[0].first, "google-auth-result");
}

}  // namespace
