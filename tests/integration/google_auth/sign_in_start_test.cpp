// What a sign-in needs to start, what it logs, and where its result goes.
#include "sign_in_fixtures.hpp"

namespace {

// With has_main_window off, delivered() returns on the event alone, so the log line has to be
// awaited separately.
TEST_F(SignIn, WithoutWindowMainSuccessLogsAnErrorAndFailureStaysQuiet) {
  app->has_main_window = false;
  browser_sends("GET /?code=abc HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(start());
  ASSERT_TRUE(delivered());
  EXPECT_EQ(app->events()[0].first, "google-auth-result");
  ASSERT_TRUE(wait_until([&] {
    return log.joined().find("ERROR " + std::string(kTarget) +
                             " Could not get webview window 'main' for navigation") != std::string::npos;
  }));
  EXPECT_EQ(log.joined().find("Navigating"), std::string::npos);

  // A failure without the window: the event still goes out, and only the error line is logged.
  auto failed = std::make_shared<RecordingAppHandle>();
  failed->has_main_window = false;
  // start() passes whichever handle app holds, so the second sign-in records into a fresh one, and
  // the success event above cannot be mistaken for its result.
  app = failed;
  fs::remove(dir / "response");
  browser_sends("GET /?error=access_denied HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(start());
  ASSERT_TRUE(wait_until([&] { return !failed->events().empty(); }, 30s));
  EXPECT_EQ(failed->events()[0], (std::pair<std::string, std::string>{
                                     "google-auth-error", "\"Google OAuth denied: access_denied\""}));
  EXPECT_TRUE(failed->scripts().empty());
  // The absence of a further line cannot be polled for, so the test allows some time for one to
  // appear.
  std::this_thread::sleep_for(100ms);
  const std::string all = log.joined();
  const auto denied = all.find("OAuth error: Google OAuth denied: access_denied");
  ASSERT_NE(denied, std::string::npos);
  // The first newline after the message must be the last character of the log. Were there none,
  // npos + 1 would give 0 and the check would fail as well.
  EXPECT_EQ(all.find('\n', denied) + 1, all.size()) << "nothing is logged after the error line";
}

// Variables set to an empty string count as missing. With both blank the client id is reported;
// once it is set, the secret is.
TEST_F(SignIn, MissingCredentialsOpenNothingAndKeepNoPort) {
  ::setenv("GOOGLE_OAUTH_CLIENT_ID", "", 1);
  ::setenv("GOOGLE_CLIENT_SECRET", "", 1);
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

// No request is written, because the browser script returns the chosen exit status only when it
// finds no request file; otherwise it exits with 0.
TEST_F(SignIn, ABrowserThatCannotBeLaunchedFailsTheCommandAfterTheLogLines) {
  ::setenv("OAUTH_TEST_OPEN_STATUS", "3", 1);
  auto reply = start();
  ::unsetenv("OAUTH_TEST_OPEN_STATUS");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("Failed to open browser: ")) << reply.error();
  EXPECT_NE(log.joined().find("[Auth] frontend_base="), std::string::npos);
  // Leaves time for a stray background task to deliver something before the events are checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(app->events().empty());
}

// The second log line shows the first 12 characters (not bytes) of the client id, or the
// whole of a shorter one, always followed by "...".
TEST_F(SignIn, TheLogShowsTheClientIdCutAtTwelveCharacters) {
  // The last case has thirteen two-byte characters and keeps twelve; cutting at twelve bytes would
  // keep six. The second sits exactly on the limit and stays whole.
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
    // The log keeps growing over the cases, so only its last line belongs to the current one.
    const std::vector<std::string> lines = log.formatted();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "INFO " + std::string(kTarget) +
                                " [Auth] frontend_base=https://front.example  client_id=" + shown)
        << id;
  }
  ::unsetenv("OAUTH_TEST_OPEN_STATUS");
}

// Without a request file the browser connects to neither port, so both sign-ins end by timeout.
// The first is normally still listening when the second picks its port, and each delivers its own
// event to the shared handle.
TEST_F(SignIn, TwoCallsListenOnTwoPorts) {
  google_auth::Limits limits;
  limits.callback = 300ms;
  auto a = start(limits);
  auto b = start(limits);
  ASSERT_TRUE(a && b);
  EXPECT_NE(port_of(*a), port_of(*b));
  EXPECT_TRUE(wait_until([&] { return app->events().size() == 2; }, 30s));
}

}  // namespace
