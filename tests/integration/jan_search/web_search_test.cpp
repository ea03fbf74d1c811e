// The web search against a fake search API on 127.0.0.1: request, answer, errors, the
// search log and the log records.
#include "jan_search/web_search.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "jan_search/config.hpp"
#include "jan_search/search_log.hpp"
#include "lib/cmd_jan_search.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

// Copies of the request's parts, since httplib's request object lives only while it is being
// handled and the tests look at it after the search has returned.
struct Seen {
  std::string method, path, api_key, content_type, body;
};

// A search API stand-in: one handler per test, every request recorded.
class FakeSearchApi {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit FakeSearchApi(Handler h) : handler_(std::move(h)) {
    // Just POST on this one path is routed here. A request with another method or path gets
    // httplib's own 404 and leaves no entry in seen_.
    server_.Post("/search", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock ends with this block, before the handler runs. A handler may nap for seconds,
        // and seen() would wait that long if the mutex were still held.
        std::lock_guard l(m_);
        seen_.push_back({req.method, req.path, req.get_header_value("X-API-KEY"),
                         req.get_header_value("Content-Type"), req.body});
      }
      handler_(req, res);
    });
    // Binding happens here, not in the thread, so port_ is fixed before the thread starts and
    // url() can be read without a lock once the constructor is done.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The constructor goes on to wait until the server runs. A test may destroy the object at
    // once, as NoServerListening does, and a stop() that came before the listening had begun would
    // leave the join in the destructor waiting.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeSearchApi() {
    // The flag must be set before the join: a handler still in nap() sees it within about 10 ms,
    // whereas without it the shutdown would last until the nap's full time was over.
    stopping = true;
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/search"; }
  std::vector<Seen> seen() const {
    std::lock_guard l(m_);
    return seen_;
  }
  // Sleeps that end early when the server shuts down.
  void nap(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (!stopping && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  }
  // Atomic because the destructor sets it on the test's thread while handlers read it on the
  // server's threads.
  std::atomic<bool> stopping{false};

 private:
  Handler handler_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  // Guarded by m_: the server's threads append while the test's thread reads, so seen() hands out
  // a copy rather than a reference.
  std::vector<Seen> seen_;
};

// The search's own records (a key stored by the test logs one of its own).
std::vector<LogCapture::Line> search_records(const LogCapture& logs) {
  std::vector<LogCapture::Line> out;
  for (auto& r : logs.lines())
    if (r.target == "quorbin_ai_lib::jan_search" && r.message.starts_with("[Jan Search]")) out.push_back(r);
  return out;
}

// GoogleTest builds a new fixture object for each test, so log_path and logs are not carried from
// one test to the next. The log's folder exists before the body runs, the log file itself does
// not.
class WebSearch : public ::testing::Test {
 protected:
  void SetUp() override { log_path = make_dir("log") / "jan-search.log"; }
  // The tests of a silent server pass 500ms; the default of 15s leaves the others ample time on a
  // slow machine.
  jan_search::SearchTarget target(const FakeSearchApi& api, std::chrono::milliseconds timeout = 15s) {
    return {api.url(), log_path, timeout};
  }
  // The search log with every time stamp replaced by "[T]", after checking its form.
  std::string log_text() {
    std::string text = read_file(log_path);
    // A stamp of another form is not replaced, so the exact comparisons in the tests fail on it.
    // "[2024-01-02 03:04:05] QUERY" becomes "[T] QUERY", while a one-digit month would stay as it
    // is.
    std::regex stamp(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )");
    return std::regex_replace(text, stamp, "[T] ");
  }
  fs::path log_path;
  LogCapture logs;
};

// A JSON array of n results numbered from 1, with a comma before each but the first; n = 0 gives
// "[]". The numbers let a test tell which results survived the formatter's limit.
std::string organic_results(int n) {
  std::string out = "[";
  for (int i = 1; i <= n; ++i) {
    if (i > 1) out += ",";
    out += "{\"title\":\"Kết quả " + std::to_string(i) + "\",\"snippet\":\"Đoạn " + std::to_string(i) +
           "\",\"link\":\"https://example.vn/" + std::to_string(i) + "\"}";
  }
  return out + "]";
}

TEST_F(WebSearch, SuccessWithTwelveResultsKnowledgeGraphAndQuestions) {
  // Declared before the server, whose handler holds it by reference: locals are destroyed in
  // reverse order, so the server's thread has been joined before this string goes away. The other
  // tests keep the same order.
  const std::string reply =
      "{\"knowledgeGraph\":{\"title\":\"Vàng SJC\",\"description\":\"Thương hiệu vàng\"},"
      "\"organic\":" +
      organic_results(12) +
      ",\"peopleAlsoAsk\":[{\"question\":\"Q1?\"},{\"snippet\":\"no question\"},"
      "{\"question\":\"Q3?\"},{\"question\":\"Q4?\"},{\"question\":\"Q5?\"}]}";
  FakeSearchApi api(
      [&](const httplib::Request&, httplib::Response& res) { res.set_content(reply, "application/json"); });
  ASSERT_TRUE(jan_search::set_serper_key("test-key-0001"));

  auto answer = jan_search::web_search("Giá VÀNG hôm nay", std::nullopt, target(api));
  ASSERT_TRUE(answer) << answer.error();

  // Equality with the formatter's own output shows that web_search passes it on unchanged. It
  // would also hold for a wrong format, so the checks after it pin pieces of the text itself.
  std::string expected = jan_search::format_serper_results(reply, "Giá VÀNG hôm nay");
  EXPECT_EQ(*answer, expected);
  EXPECT_NE(answer->find("**Featured: Vàng SJC** — Thương hiệu vàng\n\n"), std::string::npos);
  // Result 8 is followed directly by the related questions, so the list of twelve ends at eight.
  EXPECT_NE(answer->find("8. **Kết quả 8**\n   Đoạn 8\n   Source: https://example.vn/8\n\n### Related"),
            std::string::npos);
  EXPECT_EQ(answer->find("Kết quả 9"), std::string::npos);
  // The second of the five entries has no question and is dropped. A limit of three counted after
  // that drop would have let Q4 in, so this ending also pins how far the list is read.
  EXPECT_TRUE(answer->ends_with("### Related Questions:\n- Q1?\n- Q3?\n\n"));

  auto seen = api.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/search");
  EXPECT_EQ(seen[0].api_key, "test-key-0001");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"gl":"vn","hl":"vi","num":5,"q":"Giá VÀNG hôm nay"})");

  // Reply and answer are both shorter than their limits of 2000 and 3000 bytes here, so they
  // appear whole; the next two tests exercise the cuts.
  EXPECT_EQ(log_text(),
            "[T] QUERY n=5 — \"Giá VÀNG hôm nay\"\n"
            "[T] RAW_BYTES=" +
                std::to_string(reply.size()) +
                " — query=\"Giá VÀNG hôm nay\"\n"
                "[T] RAW_PREVIEW — " +
                std::string(platform::text::cut_at_boundary(reply, 2000)) +
                "\n"
                "[T] FORMATTED_OUTPUT —\n" +
                std::string(platform::text::cut_at_boundary(expected, 3000)) + "\n");

  auto recs = search_records(logs);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].message, "[Jan Search] 🔍 query=\"Giá VÀNG hôm nay\" n=5");
  EXPECT_EQ(recs[1].message, "[Jan Search] ✅ raw response " + std::to_string(reply.size()) + " bytes");
  // The number called chars is the size of a std::string, so it counts bytes: "ế" adds three.
  EXPECT_EQ(recs[2].message,
            "[Jan Search] 📝 formatted " + std::to_string(expected.size()) + " chars for model");
  for (auto& r : recs) EXPECT_EQ(r.level, platform::log::Level::Info);
}

TEST_F(WebSearch, LongReplyIsCutInTheLogOnCharacterBoundaries) {
  // "é" takes bytes 1999 and 2000: the 2000-byte preview stops before it.
  std::string filler(1993, 'x');
  // The opening {"a":" takes 6 bytes and the filler 1993, so the two bytes of "é" start at offset
  // 1999. A plain cut after 2000 bytes would keep the first of them alone and leave broken UTF-8
  // in the log.
  std::string reply = "{\"a\":\"" + filler + "\xC3\xA9" + std::string(3000, 'y') + "\"}";
  // Checks the arithmetic above: if the filler's length were changed, the test could pass without
  // a character on the boundary.
  ASSERT_EQ(reply.substr(1997, 3), "xx\xC3");
  FakeSearchApi api(
      [&](const httplib::Request&, httplib::Response& res) { res.set_content(reply, "application/json"); });
  ::setenv("SERPER_API_KEY", "k", 1);
  auto answer = jan_search::web_search("q", 1, target(api));
  ASSERT_TRUE(answer);
  std::string log = log_text();
  // The next entry's start is part of the searched text. Without it a preview that ran on past
  // byte 1999 would match as well.
  EXPECT_NE(log.find("[T] RAW_PREVIEW — " + reply.substr(0, 1999) + "\n[T] FORMATTED_OUTPUT"),
            std::string::npos);
}

TEST_F(WebSearch, LongAnswerIsCutInTheLogButAnsweredWhole) {
  // The snippet puts "ữ" (3 bytes) at bytes 2998 to 3000 of the answer: the 3000-byte
  // log copy stops before it.
  const std::string prefix = "## Google Search Results: \"q\"\n\n1. **T**\n   ";
  // The padding is computed from the prefix, so "ữ" starts at offset 2998 even if the heading is
  // reworded. A plain cut at 3000 would keep two of its three bytes.
  const std::string snippet = std::string(2998 - prefix.size(), 's') + "ữ" + std::string(500, 't');
  FakeSearchApi api([&](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"organic\":[{\"title\":\"T\",\"snippet\":\"" + snippet + "\"}]}", "application/json");
  });
  ::setenv("SERPER_API_KEY", "k", 1);
  auto answer = jan_search::web_search("q", std::nullopt, target(api));
  ASSERT_TRUE(answer) << answer.error();
  // A result without a link still gets its Source line, with nothing after the blank.
  EXPECT_EQ(*answer, prefix + snippet + "\n   Source: \n\n");
  ASSERT_EQ(answer->substr(2998, 3), "ữ");
  EXPECT_TRUE(log_text().ends_with("[T] FORMATTED_OUTPUT —\n" + answer->substr(0, 2998) + "\n"))
      << log_text();
}

TEST_F(WebSearch, ReplyTextFollowsItsDeclaredCharset) {
  struct Case {
    std::string content_type, body, title;
  };
  // The three ways a body is decoded: by a declared charset other than UTF-8, as UTF-8 when none
  // is declared, with an invalid byte turned into U+FFFD, and as declared UTF-8.
  const Case cases[] = {
      {"application/json; charset=iso-8859-1", "{\"organic\":[{\"title\":\"caf\xe9\"}]}", "café"},
      {"application/json", "{\"organic\":[{\"title\":\"bad \xff byte\"}]}", "bad \uFFFD byte"},
      {"application/json; charset=utf-8", "{\"organic\":[{\"title\":\"Đà Lạt\"}]}", "Đà Lạt"},
  };
  ::setenv("SERPER_API_KEY", "k", 1);
  for (const auto& c : cases) {
    FakeSearchApi api(
        [&](const httplib::Request&, httplib::Response& res) { res.set_content(c.body, c.content_type); });
    // Entries are appended, so the log is removed to let each case be judged by its own lines.
    fs::remove(log_path);
    auto answer = jan_search::web_search("q", std::nullopt, target(api));
    ASSERT_TRUE(answer) << c.content_type << ": " << answer.error();
    EXPECT_EQ(*answer,
              "## Google Search Results: \"q\"\n\n1. **" + c.title + "**\n   (no snippet)\n   Source: \n\n")
        << c.content_type;
    // The byte count and the preview are of the decoded text.
    const std::string text = "{\"organic\":[{\"title\":\"" + c.title + "\"}]}";
    // In the first case 30 bytes are sent but 31 are logged, because the single byte E9 becomes
    // the two bytes of "é". In the second, FF grows to three bytes and 36 become 38.
    EXPECT_NE(log_text().find("RAW_BYTES=" + std::to_string(text.size()) +
                              " — query=\"q\"\n[T] RAW_PREVIEW — " + text + "\n"),
              std::string::npos)
        << log_text();
  }
}

TEST_F(WebSearch, KnowledgeGraphWithoutDescriptionGivesNoFeaturedLine) {
  FakeSearchApi api([&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"knowledgeGraph":{"title":"Only a title"},"organic":[{"title":"A","snippet":"B"}]})",
                    "application/json");
  });
  ::setenv("SERPER_API_KEY", "k", 1);
  auto answer = jan_search::web_search("thời tiết", 3, target(api));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "## Google Search Results: \"thời tiết\"\n\n1. **A**\n   B\n   Source: \n\n");
  EXPECT_EQ(api.seen().at(0).body, R"({"gl":"vn","hl":"vi","num":3,"q":"thời tiết"})");
}

TEST_F(WebSearch, RequestedCountIsCappedAndZeroIsSent) {
  FakeSearchApi api(
      [&](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  ::setenv("SERPER_API_KEY", "k", 1);
  // 25 is lowered to 10, but 0 is not raised to the default of 5, which stands for a missing count
  // alone. An empty query is sent too.
  ASSERT_TRUE(jan_search::web_search("", 25, target(api)));
  ASSERT_TRUE(jan_search::web_search("", 0, target(api)));
  auto seen = api.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"gl":"vn","hl":"vi","num":10,"q":""})");
  EXPECT_EQ(seen[1].body, R"({"gl":"vn","hl":"vi","num":0,"q":""})");
}

TEST_F(WebSearch, SuccessReplyThatIsNotJson) {
  const std::string html = "<html><body>maintenance</body></html>";
  FakeSearchApi api(
      [&](const httplib::Request&, httplib::Response& res) { res.set_content(html, "text/html"); });
  ::setenv("SERPER_API_KEY", "k", 1);
  auto answer = jan_search::web_search("gold", std::nullopt, target(api));
  // A 2xx reply that cannot be parsed counts as a success with a fallback sentence, and the log
  // gets the same four entries as for a good reply.
  ASSERT_TRUE(answer) << answer.error();
  const std::string expected = "Search results for \"gold\": (could not parse response)";
  EXPECT_EQ(*answer, expected);
  EXPECT_EQ(log_text(),
            "[T] QUERY n=5 — \"gold\"\n"
            "[T] RAW_BYTES=" +
                std::to_string(html.size()) +
                " — query=\"gold\"\n"
                "[T] RAW_PREVIEW — " +
                html +
                "\n"
                "[T] FORMATTED_OUTPUT —\n" +
                expected + "\n");
}

TEST_F(WebSearch, UnauthorizedWithLongBody) {
  // 499 ASCII bytes, then "đ" (2 bytes) straddling byte 500: it is left out whole.
  std::string body = std::string(499, 'e') + "đ" + std::string(300, 'z');
  FakeSearchApi api([&](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content(body, "text/plain; charset=utf-8");
  });
  ::setenv("SERPER_API_KEY", "bad-key", 1);
  auto answer = jan_search::web_search("q \"x\"", std::nullopt, target(api));
  ASSERT_FALSE(answer);
  // At most 500 bytes of the body go into the error. "đ" would take the bytes at offsets 499 and
  // 500, so the text stops after the 499 letters.
  const std::string err = "Serper API error HTTP 401 Unauthorized: " + std::string(499, 'e');
  EXPECT_EQ(answer.error(), err);
  // The search log holds the whole error text, unlike the log record checked below. The quotes
  // inside the query are written as they are, without escapes.
  EXPECT_EQ(log_text(), "[T] QUERY n=5 — \"q \"x\"\"\n[T] ERROR " + err + " — query=\"q \"x\"\"\n");
  auto recs = search_records(logs);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].level, platform::log::Level::Error);
  // The log keeps a few hundred bytes of the server's text, marked as cut.
  EXPECT_EQ(recs[1].message, "[Jan Search] ❌ " + err.substr(0, platform::log::kOutsideLimit) + "…[+" +
                                 std::to_string(err.size() - platform::log::kOutsideLimit) + " bytes]");
}

TEST_F(WebSearch, StatusWithoutReasonPhrase) {
  FakeSearchApi api([&](const httplib::Request&, httplib::Response& res) {
    res.status = 599;
    res.set_content("busy", "text/plain");
  });
  ::setenv("SERPER_API_KEY", "k", 1);
  auto answer = jan_search::web_search("q", std::nullopt, target(api));
  ASSERT_FALSE(answer);
  // 599 has no standard reason phrase, so a fixed placeholder stands where "Unauthorized" stood in
  // the test before.
  EXPECT_EQ(answer.error(), "Serper API error HTTP 599 <unknown status code>: busy");
}

TEST_F(WebSearch, ServerThatNeverAnswersTimesOut) {
  // The handler needs the server it belongs to, which is not built yet when the lambda is written.
  // The pointer is set before the search sends its request, so the handler does not meet it as
  // null.
  FakeSearchApi* self = nullptr;
  FakeSearchApi api([&](const httplib::Request&, httplib::Response& res) {
    self->nap(5s);
    res.set_content("{}", "application/json");
  });
  self = &api;
  ::setenv("SERPER_API_KEY", "k", 1);
  auto answer = jan_search::web_search("slow", std::nullopt, target(api, 500ms));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Serper network error: ")) << answer.error();
  EXPECT_GT(answer.error().size(), std::string("Serper network error: ").size());
  EXPECT_EQ(log_text(), "[T] QUERY n=5 — \"slow\"\n[T] ERROR " + answer.error() + " — query=\"slow\"\n");
  // The one record is the query's. A network failure gets an ERROR line in the search log but no
  // log record, whereas an HTTP error status gets both.
  EXPECT_EQ(search_records(logs).size(), 1u);
}

TEST_F(WebSearch, ReplyThatStallsAfterItsHeadIsAReadError) {
  FakeSearchApi* self = nullptr;
  FakeSearchApi api([&](const httplib::Request&, httplib::Response& res) {
    // httplib calls this provider after the outer handler has returned. It reaches just `self`, a
    // local of the test that outlives the server's thread.
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      // The 11 bytes are {"organic": exactly. Head and first piece arrive in time, so the timeout
      // strikes while the body is read, which has an error prefix of its own.
      sink.write("{\"organic\":", 11);
      self->nap(5s);
      sink.done();
      return true;
    });
  });
  self = &api;
  ::setenv("SERPER_API_KEY", "k", 1);
  auto answer = jan_search::web_search("stall", std::nullopt, target(api, 500ms));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Serper response read error: ")) << answer.error();
  // No entry and no record beyond the query's own.
  EXPECT_EQ(log_text(), "[T] QUERY n=5 — \"stall\"\n");
  EXPECT_EQ(search_records(logs).size(), 1u);
}

TEST_F(WebSearch, NoServerListening) {
  std::string url;
  {
    // Built and destroyed within the block to obtain a port that was just free and now has no
    // listener, so the connection is refused and the 15s limit does not come into play.
    FakeSearchApi api([](const httplib::Request&, httplib::Response&) {});
    url = api.url();
  }
  ::setenv("SERPER_API_KEY", "k", 1);
  auto answer = jan_search::web_search("q", std::nullopt, {url, log_path, 15s});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Serper network error: ")) << answer.error();
}

TEST_F(WebSearch, NoKey) {
  FakeSearchApi api(
      [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  // The result holds only if no key is stored and SERPER_API_KEY is not set when the test starts;
  // the body clears neither.
  auto answer = jan_search::web_search("giá \"vàng\"", 3, target(api));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Chưa cấu hình SERPER_API_KEY. Vào Settings → Jan Mode để nhập key.");
  // There is no QUERY line before the error: the key is looked up before the query is logged.
  EXPECT_EQ(log_text(), "[T] ERROR no_key — query=\"giá \"vàng\"\"\n");
  EXPECT_TRUE(api.seen().empty());
  EXPECT_TRUE(search_records(logs).empty());
}

TEST_F(WebSearch, KeyThatIsNoHeaderValueIsNeverSent) {
  FakeSearchApi api(
      [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  // Storing accepts such a key; the refusal comes at sending time, after the QUERY entry has been
  // written.
  ASSERT_TRUE(jan_search::set_serper_key("k\r\nX-Injected: 1"));
  auto answer = jan_search::web_search("q", std::nullopt, target(api));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Serper network error: ")) << answer.error();
  EXPECT_TRUE(api.seen().empty());
  EXPECT_EQ(log_text(), "[T] QUERY n=5 — \"q\"\n[T] ERROR " + answer.error() + " — query=\"q\"\n");
}

TEST_F(WebSearch, HeaderValueCheckStopsControlBytesOnly) {
  FakeSearchApi api(
      [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  struct Case {
    // A std::string keeps the NUL case whole. Its explicit length of 8 is needed, as a plain
    // literal would be read as "nul" and the key would pass.
    std::string key;
    bool sent;
  };
  // Bytes from 0x80 up are opaque header text and go out as they are; a pasted key with a
  // non-breaking space still reaches the API, which then judges it.
  const Case cases[] = {
      {"clé-ü-0001", true},  {"key\xC2\xA0nbsp", true},
      {"tab\tinside", true}, {std::string("nul\0byte", 8), false},
      {"del\x7f", false},    {"lf\nonly", false},
  };
  // One server takes all the cases, so the count runs on: 1, 2, 3 for the keys that go out, then
  // it must stay at 3 through the refused ones.
  std::size_t expected_sent = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(jan_search::set_serper_key(c.key));
    auto answer = jan_search::web_search("q", std::nullopt, target(api));
    if (c.sent) {
      ++expected_sent;
      ASSERT_TRUE(answer) << c.key << ": " << answer.error();
      ASSERT_EQ(api.seen().size(), expected_sent) << c.key;
      EXPECT_EQ(api.seen().back().api_key, c.key);
    } else {
      ASSERT_FALSE(answer) << c.key;
      EXPECT_TRUE(answer.error().starts_with("Serper network error: ")) << answer.error();
      EXPECT_EQ(api.seen().size(), expected_sent) << c.key;
    }
  }
}

// Answers one request with "{}" and keeps the raw request bytes, for what a parsing
// server would tidy away (blanks around a header value).
class RawOnceServer {
 public:
  RawOnceServer() {
    const auto listener = testing_support::listen_on_loopback(1);
    fd_ = listener.fd;
    port_ = listener.port;
    // Started last, because the thread uses fd_. From here until the join, request_ belongs to
    // this thread alone.
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the listening socket down before a client has come.
      if (c < 0) return;
      char buf[4096];
      // TCP may deliver the request in pieces, so the loop tests for completeness before each
      // read. Reading on after the last byte would block, as the client is by then waiting for its
      // answer.
      for (;;) {
        auto head_end = request_.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          std::smatch m;
          std::regex cl(R"(\r\n[Cc]ontent-[Ll]ength: *(\d+))");
          std::string head = request_.substr(0, head_end);
          std::size_t body = std::regex_search(head, m, cl) ? std::stoul(m[1]) : 0;
          // The 4 is the blank line that ends the head. With a head of 100 bytes and a
          // Content-Length of 40, the request is complete at 144 bytes; without that header it
          // ends with the head.
          if (request_.size() >= head_end + 4 + body) break;
        }
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<std::size_t>(n));
      }
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: "
          "close\r\n\r\n{}";
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~RawOnceServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown before this wakes a thread still blocked in accept; joining first could wait
    // forever. The descriptor is closed after the join so the thread does not use a closed one.
    // When request() has already joined, this is skipped.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/search"; }
  // Only after the search has been answered.
  const std::string& request() {
    // The join makes request_ readable without a lock. Called before a client has connected, it
    // would block in accept, so the test asserts the answer first.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

TEST_F(WebSearch, KeyWithBlanksAroundItIsSentWithThem) {
  RawOnceServer raw;
  ASSERT_TRUE(jan_search::set_serper_key("  spaced key  "));
  auto answer = jan_search::web_search("q", std::nullopt, {raw.url(), log_path, 15s});
  ASSERT_TRUE(answer) << answer.error();
  // Three blanks follow the colon: the usual separator and the key's own two. The two at the end
  // are kept as well.
  EXPECT_NE(raw.request().find("\r\nX-API-KEY:   spaced key  \r\n"), std::string::npos) << raw.request();
  EXPECT_TRUE(raw.request().starts_with("POST /search HTTP/1.1\r\n")) << raw.request();
}

TEST_F(WebSearch, SearchLogThatCannotBeWrittenChangesNothing) {
  FakeSearchApi api(
      [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  ::setenv("SERPER_API_KEY", "k", 1);
  // Opening a folder for writing fails even for root, which a file made read-only would not
  // ensure.
  fs::create_directories(log_path);  // a folder in the log's place
  auto answer = jan_search::web_search("q", std::nullopt, target(api));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "## Google Search Results: \"q\"\n\n");
}

TEST(SearchLogFile, CreatedOwnerOnlyAndNeverThroughALink) {
  fs::path dir = make_dir("safe-log");
  fs::path log = dir / "jan-search.log";
  // A text of several lines gets one stamp, at its start, and its inner line break is kept. The
  // second call then shows that entries are appended and not overwritten.
  jan_search::append_search_log_to(log, "first\nsecond line");
  jan_search::append_search_log_to(log, "third");
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving read and write for the owner and nothing
  // for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::string text = read_file(log);
  EXPECT_TRUE(
      std::regex_match(text, std::regex(R"(\[[0-9: -]{19}\] first\nsecond line\n\[[0-9: -]{19}\] third\n)")))
      << text;

  fs::path victim = dir / "victim";
  write_file(victim, "untouched");
  fs::path link = dir / "linked.log";
  fs::create_symlink(victim, link);
  jan_search::append_search_log_to(link, "secret query");
  EXPECT_EQ(read_file(victim), "untouched");
}

// The search log's name is fixed in a shared folder: whatever someone else put there, the
// search answers at once and nothing planted receives the query.
class PlantedSearchLog : public WebSearch, public ::testing::WithParamInterface<Planted> {};

TEST_P(PlantedSearchLog, NeitherHoldsTheSearchNorReceivesIt) {
  FakeSearchApi api(
      [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  ::setenv("SERPER_API_KEY", "k", 1);
  const fs::path victim = sandbox() / "victim";
  // Planting can fail for want of root, for example to make another user's file; the case is then
  // skipped and not counted as a failure.
  if (!plant(GetParam(), log_path, victim)) GTEST_SKIP() << "needs root";
  // A default std::expected holds an empty string as a success, so the comparison with the full
  // answer below is what shows that the search really delivered one.
  std::expected<std::string, std::string> answer;
  ASSERT_TRUE(returns_in_time(
      [&] { answer = jan_search::web_search("secret query", std::nullopt, target(api)); }, log_path))
      << "the search waited on its log";
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "## Google Search Results: \"secret query\"\n\n");
  EXPECT_EQ(read_file(victim), "keep");
  // For this kind the planted file lies at log_path itself, so it too must keep its content; the
  // check of the victim does not cover it.
  if (GetParam() == Planted::other_users_file) {
    EXPECT_EQ(read_file(log_path), "keep");
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedSearchLog, ::testing::ValuesIn(kEveryPlanted),
                         [](const auto& info) { return planted_name(info.param); });

TEST(SearchCommand, ArgumentsAreCheckedBeforeAnythingElse) {
  const platform::Value payloads[] = {
      platform::Value::object(),
      {{"query", 7}},
      {{"query", "q"}, {"numResults", -1}},
      {{"query", "q"}, {"numResults", 1.5}},
      {{"query", "q"}, {"numResults", "3"}},
  };
  // The command is called directly with no search server and no key set up, so an argument error
  // must come before either is needed.
  for (const auto& p : payloads) {
    shell::Invocation inv;
    inv.command = "jan_web_search";
    inv.payload.json = p;
    auto r = quorbin_lib::cmd_jan_web_search(inv);
    ASSERT_FALSE(r) << p.dump();
    EXPECT_NE(r.error().find("jan_web_search"), std::string::npos) << r.error();
    // The error has to name the argument at fault: "query" when it is absent or no string, as in
    // the first two payloads, and "numResults" for the negative, fractional and quoted counts.
    EXPECT_NE(r.error().find(p.contains("query") && p["query"].is_string() ? "numResults" : "query"),
              std::string::npos)
        << r.error();
  }
}

}  // namespace
