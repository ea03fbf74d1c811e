/*
 * Checks how the HTTP client reports requests that run out of time, cannot connect, or are stopped
 * by one of the caller's callbacks. The HttpTest cases register a route, call start(), then send
 * from the test thread while the handler stalls on a server thread. Those handlers sleep in short
 * slices and watch stopping_, so that TearDown can end them early. The HttpConnect cases use bare
 * sockets instead of a server, and so clear the proxy variables themselves. Assertions look at the
 * error's flags or kind, and at the parts of the message that do not vary between runs.
 */
#include "http_fixtures.hpp"

namespace {

TEST_F(HttpTest, TotalTimeoutIsATimeoutError) {
  server_.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // Up to 100 × 20 ms = 2 s of silence, ten times the client's 200 ms limit, yet a set stopping_
    // ends it within one slice.
    for (int i = 0; i < 100 && !stopping_; ++i) std::this_thread::sleep_for(20ms);
    res.set_content("late", "text/plain");
  });
  start();
  h::Request req;
  req.url = url("/slow");
  req.timeout = 200ms;
  auto r = h::send(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_timeout());
  // The connection itself succeeded, so only the timeout flag may be set.
  EXPECT_FALSE(r.error().is_connect()) << r.error().message;
  EXPECT_TRUE(r.error().message.starts_with("error sending request for url (" + req.url + "): "))
      << r.error().message;
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
}

TEST_F(HttpTest, TimeoutWhileReadingTheBody) {
  server_.Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      // One byte of body makes sure the head has gone out, so the deadline strikes during the
      // body. That is why the message expected below speaks of decoding the body, not of sending
      // the request.
      sink.write("x", 1);
      for (int i = 0; i < 100 && !stopping_; ++i) std::this_thread::sleep_for(20ms);
      return false;
    });
  });
  start();
  h::Request req;
  req.url = url("/trickle");
  req.timeout = 300ms;
  auto r = h::send(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_timeout()) << r.error().message;
  EXPECT_TRUE(r.error().message.starts_with("error decoding response body: ")) << r.error().message;
}

TEST(HttpConnect, RefusedPortIsAConnectError) {
  clear_proxy_env();
  const int port = closed_port();
  const std::string u = "http://127.0.0.1:" + std::to_string(port) + "/x";
  h::Request req;
  req.url = u;
  // A refusal comes back at once on loopback, so this limit should not be reached and the error
  // must not count as a timeout.
  req.connect_timeout = 2s;
  auto r = h::send(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_connect());
  EXPECT_FALSE(r.error().is_timeout());
  // The prefix stops at "after " because the elapsed time that follows differs from run to run.
  const std::string prefix = "error sending request for url (" + u +
                             "): Failed to connect to 127.0.0.1 port " + std::to_string(port) + " after ";
  EXPECT_TRUE(r.error().message.starts_with(prefix)) << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with(": Couldn't connect to server")) << r.error().message;
}

TEST(HttpConnect, ConnectTimeoutOnAPortThatNeverAccepts) {
  clear_proxy_env();
  // A listener whose accept queue is full: further SYNs are dropped, so connecting hangs.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, so bind picks a free port; getsockname then writes the real one back into
  // `a`, which both the fillers and the URL use.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<pollfd> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because the connects that find the queue full would otherwise hang the test
    // here; poll waits for the first to complete.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back({c, POLLOUT, 0});
  }
  // Once one of them is established, the queue (of length 0) is full.
  ASSERT_GT(::poll(fillers.data(), fillers.size(), 10'000), 0);
  h::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  req.connect_timeout = 300ms;
  auto r = h::send(req);
  // The fillers must stay open until send returns, since they keep the queue full. Closing them
  // before the assertions means that a failed ASSERT leaks no descriptors.
  for (const auto& c : fillers) ::close(c.fd);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_timeout()) << r.error().message;
  // Running out of time while connecting sets both flags, unlike a refusal (connect only) or a
  // slow answer (timeout only).
  EXPECT_TRUE(r.error().is_connect()) << r.error().message;
  // curl's own words depend on which of its checks sees the deadline first ("Failed to
  // connect ... Timeout was reached" or "Connection timed out after ..."); ours do not.
  const std::string prefix = "error sending request for url (" + req.url + "): ";
  EXPECT_TRUE(r.error().message.starts_with(prefix)) << r.error().message;
  EXPECT_GT(r.error().message.size(), prefix.size()) << r.error().message;
}

TEST_F(HttpTest, StreamDeliversHeadThenPiecesAndStopsOnRequest) {
  server_.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Kind", "sse");
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 50 && !stopping_; ++i) {
        std::string line = "data: " + std::to_string(i) + "\n\n";
        // A failed write means the client has gone, as in the two stopped cases below, so the
        // handler gives up instead of producing the remaining events.
        if (!sink.write(line.data(), line.size())) return false;
        std::this_thread::sleep_for(5ms);
      }
      // Ends the chunked body properly; without it the client could not tell a complete stream
      // from one cut short.
      sink.done();
      return true;
    });
  });
  start();
  // Whole stream.
  {
    std::vector<std::string> events;
    std::string all;
    h::StreamHandlers hs;
    hs.on_head = [&](const h::Response& head) {
      // The server sends "X-Kind" and the lookup uses "x-kind", so this also checks that header
      // names match regardless of case.
      events.push_back("head " + std::to_string(head.status) + " " + head.header("x-kind").value_or("?"));
      return true;
    };
    hs.on_data = [&](std::string_view piece) {
      // Size 1 means the head has been seen and no data yet, so "data" is recorded once however
      // many pieces arrive. Data ahead of the head would find size 0, add nothing, and fail the
      // comparison below.
      if (events.size() == 1) events.push_back("data");
      all += piece;
      return true;
    };
    auto r = h::stream({.url = url("/stream")}, hs);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(events, (std::vector<std::string>{"head 200 sse", "data"}));
    // The pieces went to on_data, so the returned response carries the status but no body.
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(all.starts_with("data: 0\n\n"));
    EXPECT_TRUE(all.ends_with("data: 49\n\n"));
  }
  // Stopped by the data callback.
  {
    int pieces = 0;
    h::StreamHandlers hs;
    // The first piece gives 1 < 2 and goes on; the second gives 2 < 2, which is false and stops
    // the stream, hence exactly two calls.
    hs.on_data = [&](std::string_view) { return ++pieces < 2; };
    auto r = h::stream({.url = url("/stream")}, hs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, h::Error::Kind::Aborted);
    EXPECT_EQ(pieces, 2);
  }
  // Stopped at the head.
  {
    bool data = false;
    h::StreamHandlers hs;
    hs.on_head = [](const h::Response&) { return false; };
    // Assigns and returns true: it would let the stream go on, so only on_head can have stopped
    // it.
    hs.on_data = [&](std::string_view) { return data = true; };
    auto r = h::stream({.url = url("/stream")}, hs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, h::Error::Kind::Aborted);
    EXPECT_FALSE(data);
  }
}

TEST_F(HttpTest, SilentServerIsCutByTheCallersDeadline) {
  // "/silent" sends its head and one piece, "/mute" its head only; both then say nothing.
  for (const char* path : {"/silent", "/mute"}) {
    const bool first_piece = std::string_view(path) == "/silent";
    // first_piece is captured by value because the handler runs after this loop iteration, and its
    // local, are gone.
    server_.Get(path, [&, first_piece](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream",
                                       [&, first_piece](size_t, httplib::DataSink& sink) {
                                         if (first_piece) sink.write(": hello\n\n", 9);
                                         for (int i = 0; i < 1000 && !stopping_; ++i)
                                           std::this_thread::sleep_for(10ms);
                                         return false;
                                       });
    });
  }
  start();
  for (const char* path : {"/silent", "/mute"}) {
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + 400ms;
    int ticks = 0;
    bool head = false;
    std::string got;
    h::StreamHandlers hs;
    // With a tick every 50 ms and a deadline of 400 ms, about eight ticks are expected; asking for
    // only four below leaves room for a loaded machine.
    hs.tick = 50ms;
    hs.on_head = [&](const h::Response& r) {
      head = r.status == 200;
      return true;
    };
    hs.on_data = [&](std::string_view p) {
      got += p;
      return true;
    };
    hs.on_tick = [&] {
      ++ticks;
      // The first tick past the deadline returns false, so the error kind is Aborted, as with any
      // other callback that stops the stream.
      return std::chrono::steady_clock::now() < deadline;
    };
    auto r = h::stream({.url = url(path)}, hs);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, h::Error::Kind::Aborted) << path;
    EXPECT_TRUE(head) << path;
    EXPECT_EQ(got, std::string_view(path) == "/silent" ? ": hello\n\n" : "") << path;
    // Ticks kept coming while nothing arrived; the server's 10 s of silence was not waited out.
    EXPECT_GE(ticks, 4) << path;
    EXPECT_LT(took, 5s) << path;
  }
}

}  // namespace
