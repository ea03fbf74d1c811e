/*
 * Exercises the request and response side of the HTTP client against servers on the loopback
 * interface. The fixture-based tests register handlers, call start(), send with h::send and
 * compare both the response and what the handler saw. The HttpBody tests use a server with a fixed
 * raw reply instead, because they need replies that a proper HTTP server library would not
 * produce, such as a body shorter than declared. Values written by handlers are shared with the
 * server's thread, hence the atomics and locks.
 */
#include "http_fixtures.hpp"

namespace {

TEST_F(HttpTest, StatusReasonAndHeaders) {
  server_.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    // Echoing the header lets one request check both directions: the two non-ASCII bytes must go
    // out and come back unchanged.
    res.set_header("X-Echo", req.get_header_value("X-Custom"));
    res.set_header("X-Multi", "one");
    res.set_content("body", "text/plain");
  });
  start();
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "200 OK"},
      {203, "203 Non Authoritative Information"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [code, line] : cases) {
    h::Request req;
    req.url = url("/status/" + std::to_string(code));
    req.headers = {{"X-Custom", "v\xC3\xA9"}};
    auto r = h::send(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, code);
    EXPECT_EQ(r->status_line(), line);
    // Success means 200 to 299, so 203 counts and 404 does not; an error status is still a
    // delivered response, not a failed send.
    EXPECT_EQ(r->is_success(), code >= 200 && code < 300);
    EXPECT_EQ(r->header("x-echo"), "v\xC3\xA9");
    EXPECT_EQ(r->header("X-MULTI"), "one");
    EXPECT_FALSE(r->header("x-absent"));
    EXPECT_EQ(r->body, "body");
    EXPECT_EQ(r->content_length, 4u);
    EXPECT_EQ(r->effective_url, req.url);
  }
  EXPECT_EQ(h::reason_phrase(0), "<unknown status code>");
  EXPECT_EQ(h::reason_phrase(308), "Permanent Redirect");
}

TEST_F(HttpTest, HeadReportsDeclaredLengthWithoutBody) {
  std::atomic<int> heads{0};
  server_.Get("/model.gguf", [&](const httplib::Request& req, httplib::Response& res) {
    // httplib serves HEAD through the GET handler, so the counter proves that the client really
    // sent HEAD and did not fetch the file and drop its body.
    if (req.method == "HEAD") ++heads;
    res.set_content(std::string(123456, 'x'), "application/octet-stream");
  });
  start();
  h::Request req;
  req.method = "HEAD";
  req.url = url("/model.gguf");
  auto r = h::send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->content_length, 123456u);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(heads.load(), 1);
}

TEST_F(HttpTest, ChunkedResponseHasNoContentLength) {
  server_.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      sink.write("ab", 2);
      sink.write("cd", 2);
      sink.done();
      return true;
    });
  });
  start();
  auto r = h::send({.url = url("/chunked")});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "abcd");
  // Chunked framing declares no total, so the length stays empty rather than 0 or the 4 bytes
  // received.
  EXPECT_FALSE(r->content_length);
}

TEST_F(HttpTest, PostSendsBodyAndHeadersAsGiven) {
  std::mutex m;
  std::string seen_body, seen_type, seen_expect, seen_auth;
  server_.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    // The handler runs on a server thread, so the captured strings are written here and read at
    // the end of the test under the same mutex.
    std::lock_guard lock(m);
    seen_body = req.body;
    seen_type = req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "<none>";
    seen_expect = req.has_header("Expect") ? req.get_header_value("Expect") : "<none>";
    seen_auth = req.get_header_value("Authorization");
    res.set_content(R"({"ok":true})", "application/json");
  });
  start();
  // Large enough that libcurl would otherwise ask for 100-continue.
  std::string body = R"({"messages":[{"content":"xin chào","role":"user"}]})" + std::string(4096, ' ') +
                     std::string("\0\xFF", 2);
  h::Request req;
  req.method = "POST";
  req.url = url("/v1/chat/completions");
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}};
  // The body ends in a NUL and a 0xFF byte and was built with an explicit length; it arrives whole
  // just if it is sent by size and not as a C string.
  req.body = body;
  auto r = h::send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text(), R"({"ok":true})");
  std::lock_guard lock(m);
  EXPECT_EQ(seen_body, body);
  EXPECT_EQ(seen_type, "application/json");
  EXPECT_EQ(seen_expect, "<none>");
  EXPECT_EQ(seen_auth, "Bearer k");
}

TEST_F(HttpTest, PostWithoutTypeGetsNoInventedFormType) {
  std::string seen_type;
  server_.Post("/p", [&](const httplib::Request& req, httplib::Response& res) {
    seen_type = req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "<none>";
    res.set_content(req.body, "text/plain");
  });
  start();
  auto r = h::send({.method = "POST", .url = url("/p"), .body = std::string("a=b")});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "a=b");
  EXPECT_EQ(seen_type, "<none>");
}

TEST_F(HttpTest, RedirectLimit) {
  server_.Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      // Each hop lowers the number by one, so /r/3 redirects to /r/2, /r/1 and /r/0: three
      // redirects before the final answer.
      res.set_redirect("/r/" + std::to_string(n - 1));
    }
  });
  start();
  // The limit is inclusive: 3 hops pass with limit 3, while 4 hops with limit 3 end in an error
  // and not in the last redirect response.
  struct Case {
    int hops, limit;
    bool ok;
  };
  for (const auto& c :
       {Case{3, 3, true}, Case{1, 5, true}, Case{4, 3, false}, Case{1, 1, true}, Case{2, 1, false}}) {
    h::Request req;
    req.url = url("/r/" + std::to_string(c.hops));
    req.max_redirects = c.limit;
    auto r = h::send(req);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "arrived");
      EXPECT_EQ(r->effective_url, url("/r/0"));
    } else {
      ASSERT_FALSE(r) << c.hops << " hops, limit " << c.limit;
      EXPECT_EQ(r.error().kind, h::Error::Kind::Redirect);
      EXPECT_TRUE(r.error().message.starts_with("error following redirect for url (")) << r.error().message;
    }
  }
  // Without a limit the redirect itself is the answer.
  auto r = h::send({.url = url("/r/2")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  // The Location value comes back as the server sent it, relative and not joined with the request
  // URL.
  EXPECT_EQ(r->header("location"), "/r/1");
}

TEST(HttpBody, ShortBodyIsAnErrorNotASuccess) {
  clear_proxy_env();
  // The head promises 100 bytes, 10 follow and the connection closes, which leaves the 90 missing
  // bytes named in the message below.
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n0123456789");
  auto r = h::send({.url = server.url("/model.gguf")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, h::Error::Kind::Body);
  EXPECT_TRUE(
      r.error().message.starts_with("error decoding response body: transfer closed with 90 bytes remaining"))
      << r.error().message;

  // Streamed: the head and the ten bytes arrive, then the failure.
  std::string got;
  std::optional<std::uint64_t> declared;
  h::StreamHandlers hs;
  hs.on_head = [&](const h::Response& head) {
    declared = head.content_length;
    return true;
  };
  hs.on_data = [&](std::string_view p) {
    // Pieces handed over before the failure are not taken back, so a caller that stores them must
    // check the final result before it trusts the data to be complete.
    got += p;
    return true;
  };
  auto s = h::stream({.url = server.url("/model.gguf")}, hs);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, h::Error::Kind::Body);
  EXPECT_EQ(declared, 100u);
  EXPECT_EQ(got, "0123456789");
}

TEST(HttpBody, ReasonComesFromTheTableNotTheServer) {
  clear_proxy_env();
  RawServer server("HTTP/1.1 404 Nothing Here\r\nContent-Length: 0\r\nX-A: 1\r\nx-a: 2\r\n\r\n");
  auto r = h::send({.url = server.url("/")});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->reason, "Not Found");
  EXPECT_EQ(r->content_length, 0u);
  // Names as received, in order; lookups find the first.
  EXPECT_EQ(r->headers, (h::Headers{{"Content-Length", "0"}, {"X-A", "1"}, {"x-a", "2"}}));
  EXPECT_EQ(r->header("X-a"), "1");
}

TEST_F(HttpTest, TextDecodesByDeclaredCharset) {
  struct Case {
    std::string path, content_type, body, text;
  };
  // Expected text is UTF-8. In the /cp1252 row, byte 0x80 becomes the euro sign, E2 82 AC. In the
  // /none row, FF and FE each turn into one replacement character (EF BF BD), and the cut-off
  // sequence E2 82 into a single one. An unknown charset is treated like a missing one.
  const std::vector<Case> cases = {
      {"/latin1", "text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"/cp1252", "text/html; charset=\"windows-1252\"", "\x80 5", "\xE2\x82\xAC 5"},
      {"/sjis", "text/plain;charset=Shift_JIS", "\x93\xfa\x96\x7b", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"/utf8", "application/json; charset=utf-8", "\"ti\xE1\xBA\xBFng\"", "\"ti\xE1\xBA\xBFng\""},
      {"/none", "application/octet-stream", "ok \xFF\xFE end \xE2\x82",
       "ok \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD"},
      {"/unknown", "text/plain; charset=x-no-such-charset", "a\xFF", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    server_.Get(c.path, [c](const httplib::Request&, httplib::Response& res) {
      res.set_content(c.body, c.content_type.c_str());
    });
  }
  start();
  for (const auto& c : cases) {
    auto r = h::send({.url = url(c.path)});
    ASSERT_TRUE(r) << r.error().message;
    // The raw body must stay as received; decoding happens in text() alone.
    EXPECT_EQ(r->body, c.body) << c.path;
    EXPECT_EQ(r->text(), c.text) << c.path;
  }
}

TEST_F(HttpTest, ConcurrentRequestsFromManyThreads) {
  server_.Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.matches[1].str(), "text/plain");
  });
  start();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        // Thread and round give distinct numbers, such as 7 * 10 + 4 = 74, so a response handed to
        // the wrong thread would not match.
        auto r = h::send({.url = url("/n/" + std::to_string(i * 10 + j))});
        if (r && r->body == std::to_string(i * 10 + j)) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 5 requests each make 40; one failed or mixed-up response lowers the count.
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
