// Logging facade: filtering before formatting, sink order, one record at a time.
#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace lg = platform::log;

namespace {

// Counts how often it is formatted.
struct Counted {
  // Static, so the formatter and the tests share one count; a test must reset it before relying on
  // it.
  static inline std::atomic<int> formatted{0};
};

// Owns its texts, so a test can read them after the sink call has returned.
struct Captured {
  lg::Level level;
  std::string target;
  std::string message;
  std::chrono::system_clock::time_point time;
};

// Adds a capturing sink for the life of the object.
class Capture {
 public:
  Capture() {
    // The sink holds this, so the object must stay where it is; its mutex already rules out
    // copying and moving.
    id_ = lg::add_sink([this](const lg::Record& r) {
      std::lock_guard l(m_);
      records_.push_back({r.level, std::string(r.target), std::string(r.message), r.time});
    });
  }
  // The destructor body runs before the members are destroyed, so the sink is unregistered while
  // the mutex and the vector still exist.
  ~Capture() { lg::remove_sink(id_); }
  // Returns a copy made under the lock, so the caller can walk it while further records arrive.
  std::vector<Captured> records() {
    std::lock_guard l(m_);
    return records_;
  }

 private:
  int id_;
  std::mutex m_;
  std::vector<Captured> records_;
};

}  // namespace

// The specialization has to stand outside the unnamed namespace and before the first log call that
// formats a Counted. Parsing of the format spec is inherited from the string_view formatter.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted&, fmt::format_context& ctx) const {
    ++Counted::formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

TEST(Log, RecordsBelowFilterAreNeverFormatted) {
  // The level is global to the process, so tests that change it set it back to Info at the end.
  lg::set_max_level(lg::Level::Info);
  Capture cap;
  Counted::formatted = 0;
  lg::debug("quorbin_ai_lib::jan_llm", "[Jan] {}", Counted{});
  lg::write(lg::Level::Trace, "quorbin_ai_lib::jan_llm", "[Jan] {}", Counted{});
  // The count proves that the filter runs before formatting; an empty sink alone would not show
  // wasted work.
  EXPECT_EQ(Counted::formatted.load(), 0);
  EXPECT_TRUE(cap.records().empty());

  auto before = std::chrono::system_clock::now();
  lg::info("quorbin_ai_lib::jan_llm", "[Jan] {} {}", Counted{}, 7);
  auto after = std::chrono::system_clock::now();
  EXPECT_EQ(Counted::formatted.load(), 1);
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, lg::Level::Info);
  EXPECT_EQ(recs[0].target, "quorbin_ai_lib::jan_llm");
  EXPECT_EQ(recs[0].message, "[Jan] counted 7");
  // The time stamp must lie between two clock readings taken around the call.
  EXPECT_GE(recs[0].time, before);
  EXPECT_LE(recs[0].time, after);

  lg::set_max_level(lg::Level::Off);
  lg::error("t", "{}", Counted{});
  // Off silences even errors, and again without formatting: the count stays at 1.
  EXPECT_EQ(Counted::formatted.load(), 1);
  EXPECT_EQ(cap.records().size(), 1u);

  lg::set_max_level(lg::Level::Debug);
  EXPECT_EQ(lg::max_level(), lg::Level::Debug);
  lg::debug("t", "{}", Counted{});
  EXPECT_EQ(cap.records().size(), 2u);
  lg::set_max_level(lg::Level::Info);
}

TEST(Log, DispatchAppliesFilterToo) {
  lg::set_max_level(lg::Level::Warn);
  Capture cap;
  lg::dispatch(lg::Level::Info, "t", "dropped");
  lg::dispatch(lg::Level::Warn, "t", "kept");
  // Off is a filter setting and not a severity, so a record carrying it is dropped although the
  // filter is Warn.
  lg::dispatch(lg::Level::Off, "t", "never a record");
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "kept");
  lg::set_max_level(lg::Level::Info);
}

TEST(Log, SinksRunInRegistrationOrderAndCanBeRemoved) {
  std::vector<std::string> order;
  int a = lg::add_sink([&](const lg::Record&) { order.push_back("a"); });
  int thrower = lg::add_sink([&](const lg::Record&) {
    order.push_back("throw");
    // The exception must neither reach the code that logs nor keep the later sink b from running.
    throw std::runtime_error("sink broke");
  });
  int b = lg::add_sink([&](const lg::Record&) { order.push_back("b"); });
  lg::warn("t", "one");
  EXPECT_EQ(order, (std::vector<std::string>{"a", "throw", "b"}));
  lg::remove_sink(thrower);
  lg::remove_sink(a);
  order.clear();
  lg::warn("t", "two");
  EXPECT_EQ(order, std::vector<std::string>{"b"});
  // The sinks capture order by reference, so they are removed before it goes out of scope.
  lg::remove_sink(b);
  order.clear();
  lg::warn("t", "three");
  EXPECT_TRUE(order.empty());
}

TEST(Log, OneRecordAtATime) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> seen{0};
  int id = lg::add_sink([&](const lg::Record&) {
    // fetch_add returns the earlier value, so anything but 0 means another thread is inside the
    // sink at this moment.
    if (inside.fetch_add(1) != 0) ++overlaps;
    // Yielding here widens the window in which a missing lock would show as an overlap.
    std::this_thread::yield();
    ++seen;
    inside.fetch_sub(1);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) lg::info("t", "{} {}", t, i);
    });
  // The threads are joined before the sink goes, so all 8 * 200 = 1600 records are counted.
  for (auto& th : threads) th.join();
  lg::remove_sink(id);
  EXPECT_EQ(seen.load(), 8 * 200);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(Log, SinkMayLogAndRemoveItself) {
  // Declared before the sink and captured by reference, because the id is known only once add_sink
  // has returned.
  int self = 0;
  int calls = 0;
  Capture cap;
  self = lg::add_sink([&](const lg::Record& r) {
    ++calls;
    if (r.message == "outer") lg::info("t", "inner");
    // For "outer" the nested call has already removed the sink when this line runs a second time,
    // so removing an id that is gone must be harmless.
    lg::remove_sink(self);
  });
  lg::info("t", "outer");
  lg::info("t", "after");
  EXPECT_EQ(calls, 2);  // "outer", then the nested "inner"; gone before "after"
  std::vector<std::string> msgs;
  for (auto& r : cap.records()) msgs.push_back(r.message);
  EXPECT_EQ(msgs, (std::vector<std::string>{"outer", "inner", "after"}));
}

TEST(Log, LevelNames) {
  EXPECT_EQ(lg::level_name(lg::Level::Error), "ERROR");
  EXPECT_EQ(lg::level_name(lg::Level::Warn), "WARN");
  EXPECT_EQ(lg::level_name(lg::Level::Info), "INFO");
  EXPECT_EQ(lg::level_name(lg::Level::Debug), "DEBUG");
  EXPECT_EQ(lg::level_name(lg::Level::Trace), "TRACE");
}

namespace {

TEST(LogOutsideValue, EscapesControlsReplacesBadBytesAndCutsWithAMarker) {
  // Control characters become visible escapes, but backslashes and quotes stay as they are, so the
  // result cannot be turned back into the input. The limit applies to the escaped text: limit - 1
  // letters and a newline are cut, since "\n" takes two characters. The marker counts dropped
  // input bytes, which is why "é" gives +2 and the newline +1.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text, with \\ and \"quotes\"", "plain text, with \\ and \"quotes\""},
      {"", ""},
      {"Xin chào ✓ 漢字 😀", "Xin chào ✓ 漢字 😀"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"x\n[2026-01-01][00:00:00][quorbin_ai_lib::google_auth][INFO] OAuth success for: forged@evil.test",
       "x\\n[2026-01-01][00:00:00][quorbin_ai_lib::google_auth][INFO] OAuth success for: forged@evil.test"},
      {std::string("nul\0bell\a esc\x1b[2J del\x7f", 22), "nul\\u{0}bell\\u{7} esc\\u{1b}[2J del\\u{7f}"},
      // C1 controls (next line, CSI), line and paragraph separators, a bidi override.
      {"\xc2\x85|\xc2\x9b|\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xae",
       "\\u{85}|\\u{9b}|\\u{2028}|\\u{2029}|\\u{202e}"},
      {"bad \xff\xfe end \xe2\x82", "bad \xef\xbf\xbd\xef\xbf\xbd end \xef\xbf\xbd"},
      {std::string(lg::kOutsideLimit, 'a'), std::string(lg::kOutsideLimit, 'a')},
      {std::string(lg::kOutsideLimit + 1, 'a'), std::string(lg::kOutsideLimit, 'a') + "…[+1 bytes]"},
      {std::string(30000, 'z'),
       std::string(lg::kOutsideLimit, 'z') + "…[+" + std::to_string(30000 - lg::kOutsideLimit) + " bytes]"},
      // The cut never splits a character or an escape.
      {std::string(lg::kOutsideLimit - 1, 'a') + "é",
       std::string(lg::kOutsideLimit - 1, 'a') + "…[+2 bytes]"},
      {std::string(lg::kOutsideLimit - 1, 'a') + "\n",
       std::string(lg::kOutsideLimit - 1, 'a') + "…[+1 bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(lg::outside(c.in), c.out) << testing::PrintToString(c.in);
  // Nothing of the result is a control character, whatever came in.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // The larger limit leaves room for the escapes of all 256 bytes, so nothing is cut away before
  // the check.
  const std::string shown = lg::outside(all, 100000);
  // Read as unsigned, since bytes from 0x80 up would be negative in a signed char and fail the
  // comparison.
  for (unsigned char b : shown) EXPECT_TRUE(b >= 0x20 && b != 0x7f) << int(b);
}

}  // namespace
