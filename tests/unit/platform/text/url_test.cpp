/*
 * Checks that absolute URLs are split into parts, that an origin is built back from them, and that
 * percent encoding and decoding agree. The parse tests compare each part, then feed an origin to
 * parse again to prove it still names the same host.
 */
#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace u = platform::url;

namespace {

// Scheme and host are lower-cased, but the path is not touched by the origin. An explicit port 80
// stays in port yet is left out of the http origin, as it is the default. Without a port the
// effective one comes from the scheme, 443 for https, and is 0 for tauri.
TEST(UrlParse, PartsAndOrigin) {
  struct Case {
    const char* in;
    std::string scheme, host;
    std::optional<std::uint16_t> port;
    std::string path, query, fragment, origin;
    std::uint16_t effective_port;
  };
  const std::vector<Case> cases = {
      {"https://App.Quorbin.AI/desktop-auth?x=1#top", "https", "app.quorbin.ai", std::nullopt,
       "/desktop-auth", "x=1", "top", "https://app.quorbin.ai", 443},
      {"HTTP://localhost:3001", "http", "localhost", 3001, "/", "", "", "http://localhost:3001", 3001},
      {"http://127.0.0.1:80/a/b", "http", "127.0.0.1", 80, "/a/b", "", "", "http://127.0.0.1", 80},
      {"http://[::1]:8080/x", "http", "::1", 8080, "/x", "", "", "http://[::1]:8080", 8080},
      {"tauri://localhost", "tauri", "localhost", std::nullopt, "/", "", "", "tauri://localhost", 0},
  };
  for (const auto& c : cases) {
    auto r = u::parse(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error();
    EXPECT_EQ(r->scheme, c.scheme) << c.in;
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
    EXPECT_EQ(r->path, c.path) << c.in;
    EXPECT_EQ(r->query, c.query) << c.in;
    EXPECT_EQ(r->fragment, c.fragment) << c.in;
    EXPECT_EQ(r->origin(), c.origin) << c.in;
    EXPECT_EQ(r->effective_port(), c.effective_port) << c.in;
  }
}

// A host decoded from escapes may hold '%' or DEL; its origin escapes them again, so that it
// reads back as the same host.
TEST(UrlParse, OriginReadsBackAsTheSameHost) {
  // In the first row %1 is no complete escape and stays, while %41 becomes A and then a, giving
  // the host %1a. Its origin must write the percent sign as %25, or a second parse would decode
  // %1a into a control character.
  struct Case {
    const char* in;
    std::string host, origin;
  } cases[] = {
      {"h:/%1%41", "%1a", "h://%251a"},
      {"http://a%2541/", "a%41", "http://a%2541"},
      {"http://a%7Fb:8080/", "a\177b", "http://a%7Fb:8080"},
      {"http://%C3%A9/", "\xC3\xA9", "http://\xC3\xA9"},
  };
  for (const auto& c : cases) {
    auto r = u::parse(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error();
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->origin(), c.origin) << c.in;
    auto back = u::parse(r->origin());
    // On failure the error text takes the place of the host, so the mismatch shows the reason.
    EXPECT_EQ(back ? back->host : back.error(), c.host) << c.in;
  }
}

TEST(UrlParse, RejectsWhatIsNotAnAbsoluteUrl) {
  // Among these, 99999 exceeds the 16-bit port range and a scheme may not begin with a digit.
  for (const char* in : {"", "/desktop-auth", "app.quorbin.ai/x", "://x", "1http://x", "http://host:99999/",
                         "http://exa mple.com/"}) {
    EXPECT_FALSE(u::parse(in)) << in;
  }
}

TEST(UrlPercent, EncodeAndDecode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b+c/d?e=f&g", "a%20b%2Bc%2Fd%3Fe%3Df%26g"},
      {"ti\xE1\xBA\xBFng", "ti%E1%BA%BFng"},
      {std::string("\0\xFF", 2), "%00%FF"},
      {"", ""},
  };
  for (const auto& [raw, encoded] : cases) {
    EXPECT_EQ(u::percent_encode(raw), encoded);
    EXPECT_EQ(u::percent_decode(encoded), raw);
  }
  // Encoding writes upper-case hex, but decoding takes either case.
  EXPECT_EQ(u::percent_decode("%e1%ba%bf"), "\xE1\xBA\xBF");
  // A plus sign is not turned into a space, and the incomplete or non-hex escapes below stay as
  // they are while later valid ones are still decoded.
  EXPECT_EQ(u::percent_decode("a+b"), "a+b");
  EXPECT_EQ(u::percent_decode("100%"), "100%");
  EXPECT_EQ(u::percent_decode("%4"), "%4");
  EXPECT_EQ(u::percent_decode("%zz%41"), "%zzA");
}

}  // namespace
