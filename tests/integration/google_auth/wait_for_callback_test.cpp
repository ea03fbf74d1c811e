// The callback listener on its own, without a sign-in around it.
#include "sign_in_fixtures.hpp"

namespace {

// What the listener judges is its one read. The browser sends its first segment, and any
// later one only once the listener has closed the connection, so no later byte can reach
// that read; a request longer than the 8192-byte buffer loses what lies past it.
TEST(WaitForCallback, OnlyTheFirstReadIsExamined) {
  const std::string long_request = "GET /?pad=" + std::string(9000, 'a') + "&code=late HTTP/1.1\r\n\r\n";
  const std::string prefix = "No code in callback. Path: ";
  struct Case {
    const char* name;
    std::vector<std::string> segments;
    std::string error_start;
    std::size_t error_max;
  };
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
    std::thread browser([a, &c] {
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
      for (std::size_t i = 0; i < c.segments.size(); ++i) {
        if (i > 0) {
          char buf[16];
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
    auto r =
        google_auth::wait_for_callback({platform::unique_fd(l), "v", "http://127.0.0.1:1", "id", "secret"},
                                       google_auth::Endpoints{"", "http://127.0.0.1:1/token", ""}, {});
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
  ASSERT_EQ(::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  google_auth::Limits limits;
  limits.read = 200ms;
  auto r = google_auth::wait_for_callback({platform::unique_fd(l), "v", "r", "id", "secret"}, {}, limits);
  ::close(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Timed out reading the OAuth callback");
}

TEST(WaitForCallback, AListenerThatIsNoSocketCannotBeTakenOver) {
  auto r = google_auth::wait_for_callback({platform::unique_fd(-1), "v", "r", "id", "secret"}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("from_std failed: ")) << r.error();
}

}  // namespace
