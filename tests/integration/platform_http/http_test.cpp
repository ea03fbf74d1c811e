/*
 * Tests the HTTP client end to end: plain requests, streaming, timeouts, redirects, proxies,
 * charsets and TLS, all on loopback ports. Most tests use the HttpTest fixture, whose order is
 * fixed: SetUp binds the port, the test registers handlers and calls start(), and TearDown stops
 * and joins. RawServer sends exact bytes where httplib would be too well-behaved, and
 * RecordingProxy builds on it to show which route a request took. Proxy and certificate settings
 * live in the process environment, so tests reset them before use and cannot share a process with
 * parallel tests.
 */
#include "platform/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace h = platform::http;
using namespace std::chrono_literals;

namespace {

// Removes both spellings of each variable, since a leftover from the outer environment could
// divert loopback requests to a real proxy. Unsetting a missing variable does no harm, so it can
// be called at any point.
void clear_proxy_env() {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                        "no_proxy", "NO_PROXY"}) {
    ::unsetenv(v);
  }
}

// An in-process server on its own loopback port.
class HttpTest : public ::testing::Test {
 protected:
  // Binds without serving yet, so url() already works while the test is still registering
  // handlers.
  void SetUp() override {
    clear_proxy_env();
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
  }
  // Call it once per test, after the handlers are registered: they are then in place before the
  // server thread reads them.
  void start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // The order matters. The flag first lets handlers leave their sleep loops, then stop() ends the
  // listener, and the join comes last. A test that never called start() has no thread to join.
  void TearDown() override {
    stopping_ = true;
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Atomic because handlers poll it on server threads while TearDown sets it on the test thread.
  std::atomic<bool> stopping_{false};
};

// A port on which nothing listens.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is stored in network byte order and must be converted before it is used in a URL.
  return ntohs(a.sin_port);
}

TEST_F(HttpTest, StatusReasonAndHeaders) {
  server_.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    // The number in the path becomes the status, so one handler covers the whole table below.
    res.status = std::stoi(req.matches[1]);
    res.set_header("X-Echo", req.get_header_value("X-Custom"));
    res.set_header("X-Multi", "one");
    res.set_content("body", "text/plain");
  });
  start();
  // The reason texts are the client's own: 203 is spelled without a hyphen, and 599, which has no
  // entry, gets the placeholder.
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
    EXPECT_EQ(r->is_success(), code >= 200 && code < 300);
    // Header lookup ignores case, and the two UTF-8 bytes of the accented letter survive the round
    // trip.
    EXPECT_EQ(r->header("x-echo"), "v\xC3\xA9");
    EXPECT_EQ(r->header("X-MULTI"), "one");
    EXPECT_FALSE(r->header("x-absent"));
    EXPECT_EQ(r->body, "body");
    EXPECT_EQ(r->content_length, 4u);
    EXPECT_EQ(r->effective_url, req.url);
  }
  // The lookup also works without a response and accepts codes that are no valid status, such as
  // 0.
  EXPECT_EQ(h::reason_phrase(0), "<unknown status code>");
  EXPECT_EQ(h::reason_phrase(308), "Permanent Redirect");
}

TEST_F(HttpTest, HeadReportsDeclaredLengthWithoutBody) {
  std::atomic<int> heads{0};
  server_.Get("/model.gguf", [&](const httplib::Request& req, httplib::Response& res) {
    // The GET route also answers HEAD in httplib, so the method must be checked here to know what
    // the client sent.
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
  // The length comes from the header alone: 123456 is reported although no body byte was
  // transferred.
  EXPECT_EQ(r->content_length, 123456u);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(heads.load(), 1);
}

TEST_F(HttpTest, ChunkedResponseHasNoContentLength) {
  server_.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      // Two writes make two chunks, which the client must join to "abcd" without any chunk framing
      // left in the body.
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
  // Absent, not 0: a caller can thus tell an unknown length from an empty body.
  EXPECT_FALSE(r->content_length);
}

TEST_F(HttpTest, PostSendsBodyAndHeadersAsGiven) {
  std::mutex m;
  std::string seen_body, seen_type, seen_expect, seen_auth;
  server_.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    // Guards the four strings, which the server thread writes and the test thread compares after
    // the response.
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
  // Besides text, the body holds 4096 spaces and ends in the bytes 00 and FF. A length taken with
  // strlen would lose the tail.
  req.body = body;
  auto r = h::send(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text(), R"({"ok":true})");
  std::lock_guard lock(m);
  EXPECT_EQ(seen_body, body);
  EXPECT_EQ(seen_type, "application/json");
  // With an Expect header the client could wait for an interim reply before sending the body; the
  // header must be left out even for large bodies.
  EXPECT_EQ(seen_expect, "<none>");
  EXPECT_EQ(seen_auth, "Bearer k");
}

TEST_F(HttpTest, PostWithoutTypeGetsNoInventedFormType) {
  std::string seen_type;
  server_.Post("/p", [&](const httplib::Request& req, httplib::Response& res) {
    // For a POST without a type, libcurl would by itself declare a form. The body "a=b" looks like
    // one on purpose, yet nothing may be added.
    seen_type = req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "<none>";
    res.set_content(req.body, "text/plain");
  });
  start();
  auto r = h::send({.method = "POST", .url = url("/p"), .body = std::string("a=b")});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "a=b");
  EXPECT_EQ(seen_type, "<none>");
}

TEST_F(HttpTest, TotalTimeoutIsATimeoutError) {
  server_.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // Up to 100 * 20 ms = 2 s of silence, ten times the client's limit. The flag check keeps
    // TearDown from waiting out the rest.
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
  // The connection was made before time ran out, so this timeout must not look like a connect
  // failure.
  EXPECT_FALSE(r.error().is_connect()) << r.error().message;
  EXPECT_TRUE(r.error().message.starts_with("error sending request for url (" + req.url + "): "))
      << r.error().message;
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
}

TEST_F(HttpTest, TimeoutWhileReadingTheBody) {
  server_.Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      // One byte goes out first, so the head and the start of the body have arrived when the 300
      // ms end. The error is then reported as a body error, unlike in the test above.
      sink.write("x", 1);
      for (int i = 0; i < 100 && !stopping_; ++i) std::this_thread::sleep_for(20ms);
      // Returning false ends the response without the closing chunk, so it never counts as
      // complete.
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
  // A refusal comes back long before these 2 s, which is why the error must be a connect error
  // without the timeout mark.
  req.connect_timeout = 2s;
  auto r = h::send(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_connect());
  EXPECT_FALSE(r.error().is_timeout());
  // curl puts the elapsed milliseconds between "after" and the closing words. That number varies,
  // so just the text before and after it is compared.
  const std::string prefix = "error sending request for url (" + u +
                             "): Failed to connect to 127.0.0.1 port " + std::to_string(port) + " after ";
  EXPECT_TRUE(r.error().message.starts_with(prefix)) << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with(": Couldn't connect to server")) << r.error().message;
}

TEST(HttpConnect, ConnectTimeoutOnAPortThatNeverAccepts) {
  clear_proxy_env();
  // A listener whose accept queue is full: further SYNs are dropped, so connecting hangs.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing in this test calls accept(), so a connection that gets established stays in the queue
  // and keeps it full.
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<pollfd> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hang the test
    // itself.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A socket becomes writable once its connect completes, so POLLOUT is the sign that the queue
    // has been filled.
    fillers.push_back({c, POLLOUT, 0});
  }
  // Once one of them is established, the queue (of length 0) is full.
  ASSERT_GT(::poll(fillers.data(), fillers.size(), 10'000), 0);
  h::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  req.connect_timeout = 300ms;
  auto r = h::send(req);
  // Cleanup comes before the checks, since a failing ASSERT leaves the test at once and would leak
  // the sockets.
  for (const auto& c : fillers) ::close(c.fd);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_timeout()) << r.error().message;
  // Both marks are set here: the deadline passed, and it passed while connecting. Compare the
  // refused port, which is a connect error alone, and the slow handler, which is a timeout alone.
  EXPECT_TRUE(r.error().is_connect()) << r.error().message;
  // curl's own words depend on which of its checks sees the deadline first ("Failed to
  // connect ... Timeout was reached" or "Connection timed out after ..."); ours do not.
  const std::string prefix = "error sending request for url (" + req.url + "): ";
  EXPECT_TRUE(r.error().message.starts_with(prefix)) << r.error().message;
  EXPECT_GT(r.error().message.size(), prefix.size()) << r.error().message;
}

TEST_F(HttpTest, RedirectLimit) {
  server_.Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      // Counts down to 0, so the starting number equals the redirects needed: /r/2 goes to /r/1
      // and then /r/0.
      res.set_redirect("/r/" + std::to_string(n - 1));
    }
  });
  start();
  // hops is how many redirects the server issues, limit how many the client may follow. Equal
  // numbers pass, as in 3 and 3 or 1 and 1; one more hop fails.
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
      // After following, the response carries the URL that finally answered, not the one
      // requested.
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
  EXPECT_EQ(r->header("location"), "/r/1");
}

TEST_F(HttpTest, StreamDeliversHeadThenPiecesAndStopsOnRequest) {
  server_.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Kind", "sse");
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 50 && !stopping_; ++i) {
        std::string line = "data: " + std::to_string(i) + "\n\n";
        // A failed write means that the client has gone, as in the two aborted cases below;
        // leaving here ends the handler early.
        if (!sink.write(line.data(), line.size())) return false;
        // The pause spreads the 50 events over roughly 250 ms, so they do not all arrive as one
        // piece.
        std::this_thread::sleep_for(5ms);
      }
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
      events.push_back("head " + std::to_string(head.status) + " " + head.header("x-kind").value_or("?"));
      return true;
    };
    hs.on_data = [&](std::string_view piece) {
      // Notes the first piece only, since how the bytes are split is up to the network. The list
      // then proves the order, head before data, whatever the number of pieces.
      if (events.size() == 1) events.push_back("data");
      all += piece;
      return true;
    };
    auto r = h::stream({.url = url("/stream")}, hs);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(events, (std::vector<std::string>{"head 200 sse", "data"}));
    // Streamed bytes go to the callback and are not also gathered in the response.
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(all.starts_with("data: 0\n\n"));
    // The last event, number 49, shows that the stream ran to its end; joining the pieces makes
    // this independent of where they were split.
    EXPECT_TRUE(all.ends_with("data: 49\n\n"));
  }
  // Stopped by the data callback.
  {
    int pieces = 0;
    h::StreamHandlers hs;
    // The first call returns true (1 < 2), the second false (2 < 2). The callback must not be
    // called again after that, so the count stays at 2. No head handler is set here, which is
    // allowed.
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
    // The assignment both records the call and yields true, so a wrongly delivered piece would
    // show up in the flag.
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
    // first_piece is captured by value because the handlers run after this loop has ended and its
    // variables are gone.
    server_.Get(path, [&, first_piece](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream",
                                       [&, first_piece](size_t, httplib::DataSink& sink) {
                                         if (first_piece) sink.write(": hello\n\n", 9);
                                         // 1000 * 10 ms give up to 10 s of silence, far beyond the
                                         // 400 ms deadline, so an end before 5 s must come from
                                         // the client.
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
    // Ticks are due about every 50 ms, so roughly 8 fit into the 400 ms. The check below asks for
    // 4, which leaves room for a slow machine.
    hs.tick = 50ms;
    hs.on_head = [&](const h::Response& r) {
      head = r.status == 200;
      return true;
    };
    hs.on_data = [&](std::string_view p) {
      got += p;
      return true;
    };
    // The data callback cannot end a stream in which nothing arrives, so the deadline is tested
    // here; returning false aborts the transfer just as the other callbacks do.
    hs.on_tick = [&] {
      ++ticks;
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

// A loopback server that answers each connection with `reply(request)` and closes it;
// it records each request line.
class RawServer {
 public:
  // The socket listens and the port is known before the constructor returns, so a client may
  // connect at once. The thread starts in the body, when all members, including the mutex and list
  // declared after it, are already built.
  explicit RawServer(std::function<std::string(const std::string&)> reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Ignores the request and sends the same bytes to each connection, however malformed they are as
  // HTTP.
  explicit RawServer(std::string fixed) : RawServer([fixed](const std::string&) { return fixed; }) {}
  // The shutdown wakes a thread blocked in accept(), which closing alone need not do. serve() then
  // returns and the join can finish; without the join, destroying the running thread object would
  // end the process.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy made under the lock, so the caller can compare it while the server goes on
  // recording.
  std::vector<std::string> lines() {
    std::lock_guard lock(m_);
    return lines_;
  }

 private:
  // Handles connections one after another on a single thread, so a slow client holds up the next
  // one. A failed accept(), which is how the destructor ends it, leaves the loop.
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[1024];
      // Reads until the blank line that ends the head, which may take several reads. A request
      // body is not waited for. If the peer closes early, whatever came in is still recorded and
      // answered.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        // The line is stored before the reply goes out, so a test that has received its answer is
        // sure to find it in lines(). The block frees the mutex before reply_ runs.
        std::lock_guard lock(m_);
        lines_.push_back(req.substr(0, req.find("\r\n")));
      }
      const std::string reply = reply_(req);
      ssize_t w = ::write(c, reply.data(), reply.size());
      (void)w;
      ::close(c);
    }
  }
  std::function<std::string(const std::string&)> reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

TEST(HttpBody, ShortBodyIsAnErrorNotASuccess) {
  clear_proxy_env();
  // 100 bytes declared minus 10 sent leaves the 90 that the error message must report.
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
    // Copies the length out during the call, as a failed stream returns an error and no response
    // to read it from.
    declared = head.content_length;
    return true;
  };
  hs.on_data = [&](std::string_view p) {
    got += p;
    return true;
  };
  auto s = h::stream({.url = server.url("/model.gguf")}, hs);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, h::Error::Kind::Body);
  EXPECT_EQ(declared, 100u);
  // Data delivered before the break stays with the caller; the returned error is the sign that it
  // is incomplete.
  EXPECT_EQ(got, "0123456789");
}

TEST(HttpBody, ReasonComesFromTheTableNotTheServer) {
  clear_proxy_env();
  RawServer server("HTTP/1.1 404 Nothing Here\r\nContent-Length: 0\r\nX-A: 1\r\nx-a: 2\r\n\r\n");
  auto r = h::send({.url = server.url("/")});
  ASSERT_TRUE(r) << r.error().message;
  // The server's own words, "Nothing Here", are dropped in favour of the fixed text for 404.
  EXPECT_EQ(r->reason, "Not Found");
  EXPECT_EQ(r->content_length, 0u);
  // Names as received, in order; lookups find the first.
  EXPECT_EQ(r->headers, (h::Headers{{"Content-Length", "0"}, {"X-A", "1"}, {"x-a", "2"}}));
  // X-A and x-a differ in case only, so both match; the earlier one wins and the value is 1, not
  // 2.
  EXPECT_EQ(r->header("X-a"), "1");
}

// A proxy that answers every request itself (a tunnel request is refused) and records
// the request lines.
class RecordingProxy : public RawServer {
 public:
  // Plain requests get a complete 200 response with the 7 bytes "proxied", a body the target could
  // not have sent. A CONNECT gets 403, so no TLS is ever attempted through this proxy.
  RecordingProxy()
      : RawServer([](const std::string& req) {
          return req.starts_with("CONNECT ")
                     ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                     : "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied";
        }) {}
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port()); }
};

TEST(HttpProxy, EnvironmentVariablesChooseTheProxy) {
  // The target is a loopback port where nothing listens: only the proxy can answer.
  const std::string target = "127.0.0.1:" + std::to_string(closed_port());
  for (const char* var : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    clear_proxy_env();
    // A new proxy per round starts with an empty record, so the list compared below holds the
    // lines of this round alone.
    RecordingProxy proxy;
    ::setenv(var, proxy.address().c_str(), 1);
    h::Request req;
    req.url = "http://" + target + "/models/" + var;
    req.timeout = 5s;
    auto r = h::send(req);
    ASSERT_TRUE(r) << var << ": " << r.error().message;
    EXPECT_EQ(r->body, "proxied") << var;
    // Exactly one line is expected: a retry or a second connection would make the lists differ.
    // The URL in it is absolute, the form used towards a proxy.
    EXPECT_EQ(proxy.lines(), std::vector<std::string>{"GET " + req.url + " HTTP/1.1"}) << var;
  }
  clear_proxy_env();
}

TEST(HttpProxy, HttpsGoesThroughHttpsProxyTunnel) {
  const std::string target = "127.0.0.1:" + std::to_string(closed_port());
  for (const char* var : {"HTTPS_PROXY", "https_proxy"}) {
    clear_proxy_env();
    RecordingProxy proxy;
    ::setenv(var, proxy.address().c_str(), 1);
    // The plain-HTTP proxy variable is not the one for https.
    ::setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(closed_port())).c_str(), 1);
    h::Request req;
    req.url = "https://" + target + "/token";
    req.timeout = 5s;
    auto r = h::send(req);
    // Failure is certain, since the proxy refuses the tunnel; what counts is the line it recorded.
    // Had the client used HTTP_PROXY, which points to a closed port, the record would be empty.
    ASSERT_FALSE(r);
    EXPECT_EQ(proxy.lines(), std::vector<std::string>{"CONNECT " + target + " HTTP/1.1"}) << var;
  }
  clear_proxy_env();
}

TEST_F(HttpTest, NoProxyBypassesTheProxy) {
  server_.Get("/direct", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  start();
  for (const char* no : {"NO_PROXY", "no_proxy"}) {
    clear_proxy_env();
    RecordingProxy proxy;
    ::setenv("HTTP_PROXY", proxy.address().c_str(), 1);
    ::setenv(no, "localhost,127.0.0.1", 1);
    auto r = h::send({.url = url("/direct"), .timeout = 5s});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "direct");
    EXPECT_TRUE(proxy.lines().empty());
  }
  clear_proxy_env();
}

TEST_F(HttpTest, DirectRequestsIgnoreEveryProxyVariable) {
  server_.Get("/health",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  start();
  for (const char* var : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    clear_proxy_env();
    RecordingProxy proxy;
    ::setenv(var, proxy.address().c_str(), 1);
    // The request's own flag must win over the environment, without any exception list being set.
    auto r = h::send({.url = url("/health"), .timeout = 5s, .direct = true});
    ASSERT_TRUE(r) << var << ": " << r.error().message;
    EXPECT_EQ(r->body, "ok") << var;
    EXPECT_TRUE(proxy.lines().empty()) << var;
  }
  clear_proxy_env();
}

TEST_F(HttpTest, TextDecodesByDeclaredCharset) {
  struct Case {
    // body holds the raw bytes sent, text the UTF-8 expected after decoding.
    std::string path, content_type, body, text;
  };
  // The rows cover a quoted charset, a missing space before it, and JSON. Shift_JIS turns 4 bytes
  // into two characters of 3 UTF-8 bytes each. Without a charset, or with an unknown one, the
  // bytes are read as UTF-8 and invalid parts replaced: FF and FE give one mark each, the
  // truncated E2 82 gives one in all.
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
    // Decoding must not alter the stored bytes, so body and text() are checked side by side.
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
  // The threads only count, and the verdict falls after the join; the atomic keeps increments from
  // several threads from getting lost.
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    // i is captured by value: the loop changes it while earlier threads are still running.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        // i * 10 + j never repeats, as j stays below 5, so a mixed-up answer is noticed. Thread 3
        // asks for 30 to 34.
        auto r = h::send({.url = url("/n/" + std::to_string(i * 10 + j))});
        if (r && r->body == std::to_string(i * 10 + j)) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
}

}  // namespace

namespace {

// A self-signed certificate for 127.0.0.1, made with the openssl tool in the sandbox.
struct SelfSigned {
  // dir is the directory that holds cert and serves as the trust directory; key lies in a
  // directory of its own.
  std::string dir, cert, key;
};
SelfSigned make_certificate() {
  SelfSigned s;
  s.dir = testing_support::make_dir("tls-ca").string();
  s.cert = s.dir + "/cert.pem";
  s.key = testing_support::make_dir("tls-key").string() + "/key.pem";
  // The address is given as a subject alternative name because the client connects by IP and
  // checks the certificate against it. The rehash runs only if the certificate was made, and gives
  // it the hash-based name OpenSSL looks for in a directory.
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
      s.key + "' -out '" + s.cert + "' >/dev/null 2>&1 && openssl rehash '" + s.dir + "' >/dev/null 2>&1";
  // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns one.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return s;
}

TEST(HttpTls, TrustComesFromSslCertFileOrDir) {
  clear_proxy_env();
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  const SelfSigned tls = make_certificate();
  httplib::SSLServer server(tls.cert.c_str(), tls.key.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/userinfo", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  // The port is bound before the thread starts, so the URL below can be built without waiting for
  // the server.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread th([&] { server.listen_after_bind(); });
  const std::string u = "https://127.0.0.1:" + std::to_string(port) + "/userinfo";

  // The system store does not know this certificate.
  auto untrusted = h::send({.url = u, .timeout = 5s});
  // This request comes first as the control: without it, the later successes could also mean that
  // certificates are not checked at all.
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message.find("SSL certificate problem"), std::string::npos)
      << untrusted.error().message;

  ::setenv("SSL_CERT_FILE", tls.cert.c_str(), 1);
  auto by_file = h::send({.url = u, .timeout = 5s});
  ::unsetenv("SSL_CERT_FILE");
  // The variable is already unset again at this point, so a failing check cannot leave it behind
  // for later tests.
  ASSERT_TRUE(by_file) << by_file.error().message;
  EXPECT_EQ(by_file->body, "secure");

  ::setenv("SSL_CERT_DIR", tls.dir.c_str(), 1);
  auto by_dir = h::send({.url = u, .timeout = 5s});
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_TRUE(by_dir) << by_dir.error().message;
  // With the file variable gone, this success can come from the directory alone.
  EXPECT_EQ(by_dir->body, "secure");

  // stop() makes listen_after_bind() return; without it the join would wait forever.
  server.stop();
  th.join();
}

}  // namespace
