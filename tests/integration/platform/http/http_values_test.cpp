// Outside values that reach the wire: addresses and header values the client must refuse
// rather than cut or split, and the header lines of a reply as the server folds them.
#include "http_fixtures.hpp"

namespace {

using namespace std::string_literals;

// A server that keeps every request it gets whole, so a test can tell what reached it.
class Recorder {
 public:
  Recorder()
      : server_([this](const std::string& req) {
          std::lock_guard lock(m_);
          requests_.push_back(req);
          return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"s;
        }) {}
  std::string url(const std::string& path) const { return server_.url(path); }
  // Every request so far. A request of its own is sent and answered first: the server takes
  // connections in turn, so whatever came before it has been recorded by then.
  std::vector<std::string> requests_before_a_marker() {
    auto r = h::send({.url = url("/marker")});
    EXPECT_TRUE(r) << r.error().message;
    std::lock_guard lock(m_);
    std::vector<std::string> out = requests_;
    EXPECT_FALSE(out.empty());
    if (!out.empty()) out.pop_back();
    return out;
  }

 private:
  std::mutex m_;
  std::vector<std::string> requests_;
  RawServer server_;
};

TEST(HttpAddress, ControlCharactersAreRefusedBeforeAnyRequest) {
  clear_proxy_env();
  Recorder server;
  const std::string base = server.url("");
  const std::vector<std::string> urls = {
      base + "/f.gguf\0/never-asked"s,
      base + "/f.gguf\0"s,
      base + "/a\r\nX-Injected: yes",
      base + "/a\nb",
      base + "/a\tb",
      base +
          "/a\x01"
          "b",
      base + "/a\x1f",
      base + "/a\x7f",
      base + "/f.gguf?x=1\0&y=2"s,
      "http://127.0.0.1\0.example/"s,
  };
  for (const auto& u : urls) {
    for (const char* method : {"HEAD", "GET"}) {
      SCOPED_TRACE(::testing::PrintToString(u) + " " + method);
      h::Request req;
      req.method = method;
      req.url = u;
      auto r = h::send(req);
      ASSERT_FALSE(r) << r->status;
      EXPECT_EQ(r.error().kind, h::Error::Kind::Other);
      EXPECT_FALSE(r.error().is_connect());
      // The same text as for an address libcurl refuses itself, with the control bytes
      // written as escapes so the text cannot be cut or split either.
      EXPECT_TRUE(r.error().message.starts_with("error sending request for url (" + base + "/") ||
                  r.error().message.starts_with("error sending request for url (http://127.0.0.1%00"))
          << r.error().message;
      EXPECT_TRUE(r.error().message.ends_with("): URL using bad/illegal format or missing URL"))
          << r.error().message;
      for (char c : r.error().message) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
      h::StreamHandlers hs;
      hs.on_head = [](const h::Response&) { return true; };
      auto s = h::stream(req, hs);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message, r.error().message);
    }
  }
  EXPECT_EQ(server.requests_before_a_marker(), std::vector<std::string>{});
}

TEST(HttpAddress, AnAddressThatLibcurlRefusesHasTheSameText) {
  clear_proxy_env();
  auto r = h::send({.url = "http://exa mple/"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "error sending request for url (http://exa mple/): URL using bad/illegal format or missing URL");
}

TEST(HttpHeaders, ValuesThatWouldSplitTheRequestAreRefused) {
  clear_proxy_env();
  Recorder server;
  const std::vector<std::string> values = {
      "Bearer t\r\nX-Injected: yes",
      "Bearer t\nX-Injected: yes",
      "Bearer t\rX-Injected: yes",
      "Bearer t\0X-Injected: yes"s,
      "\r\n",
      "t\x01",
      "t\x7f",
  };
  for (const auto& v : values) {
    SCOPED_TRACE(::testing::PrintToString(v));
    h::Request req;
    req.url = server.url("/userinfo");
    req.headers = {{"User-Agent", "t/1"}, {"Authorization", v}};
    auto r = h::send(req);
    ASSERT_FALSE(r) << r->status;
    EXPECT_EQ(r.error().kind, h::Error::Kind::Other);
    // Names the header, never quotes its value (a token).
    EXPECT_EQ(r.error().message,
              "builder error: the value of header Authorization is not a valid header value");
  }
  // Names are refused too: a name is a token, never a place for a colon or a line break.
  for (const std::string& name : std::vector<std::string>{"X-A: b", "X\r\nY", "", "X A", "X\0"s}) {
    SCOPED_TRACE(::testing::PrintToString(name));
    auto r = h::send({.url = server.url("/n"), .headers = {{name, "v"}}});
    ASSERT_FALSE(r) << r->status;
    EXPECT_EQ(r.error().message, "builder error: a header name is not a valid header name");
  }
  EXPECT_EQ(server.requests_before_a_marker(), std::vector<std::string>{});

  // What a value may hold: blanks, tabs and bytes from 0x80 up go as they are.
  auto r = h::send({.url = server.url("/fine"), .headers = {{"X-Fine", "a b\tc \xC3\xA9 \xFF"}}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(h::is_header_value("a b\tc \xC3\xA9 \xFF"), true);
  EXPECT_EQ(h::is_header_value(""), true);
}

// A header line that starts with a blank continues the one before it (an obsolete fold):
// the continuation is trimmed like any value and joined with one blank.
TEST(HttpHeaders, FoldedLinesAreTrimmedAtTheFold) {
  clear_proxy_env();
  struct Case {
    const char* what;
    std::string lines;  // header lines after the status line, before Content-Length
    std::string value;  // of X-Linked-Size
  };
  const std::vector<Case> cases = {
      {"empty value, then a fold", "x-linked-size:\r\n 1048576\r\n", "1048576"},
      {"blank value, then a fold", "x-linked-size:   \r\n 1048576\r\n", "1048576"},
      {"empty value, tab fold", "x-linked-size:\r\n\t1048576\r\n", "1048576"},
      {"empty value, blanks and tabs", "x-linked-size:\r\n \t  1048576 \t\r\n", "1048576"},
      {"value, then a fold", "x-linked-size: 10\r\n 48576\r\n", "10 48576"},
      {"value with blanks, then a fold", "x-linked-size: 10  \r\n   48576  \r\n", "10 48576"},
      {"several folds", "x-linked-size:\r\n a\r\n\tb\r\n  c\r\n", "a b c"},
      {"several folds after an empty value", "x-linked-size:\r\n \r\n 7\r\n", "7"},
      {"a fold of blanks only", "x-linked-size: 7\r\n  \r\n", "7"},
      {"a fold then another header", "x-linked-size:\r\n 9\r\nX-After: z\r\n", "9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawServer server("HTTP/1.1 200 OK\r\n" + c.lines + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    auto r = h::send({.method = "HEAD", .url = server.url("/m.gguf")});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->header("x-linked-size"), c.value);
    // The header after the fold, and the end of the head, are still found.
    EXPECT_EQ(r->content_length, 0u);
    if (c.lines.find("X-After") != std::string::npos) {
      EXPECT_EQ(r->header("x-after"), "z");
    }
  }
}

// A CR that ends no line (libcurl splits at LF only) is read as a blank, as in any other
// place of a value: no value handed on holds a line break.
TEST(HttpHeaders, ABareCarriageReturnInAReceivedValueIsABlank) {
  clear_proxy_env();
  const std::pair<std::string, std::string> cases[] = {
      {"X-A: a\rb\r\n", "a b"},
      {"X-A: a\r\r\n", "a"},
      {"X-A:\r\n \rb\r\n", "b"},
      {"X-A: a\n", "a"},
  };
  for (const auto& [lines, value] : cases) {
    SCOPED_TRACE(::testing::PrintToString(lines));
    RawServer server("HTTP/1.1 200 OK\r\n" + lines + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    auto r = h::send({.method = "HEAD", .url = server.url("/")});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->header("x-a"), value);
    EXPECT_EQ(r->content_length, 0u);
  }
}

}  // namespace
