// The Markdown answer, the request body, the effective count and the key mask.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "jan_search/config.hpp"
#include "jan_search/search_log.hpp"
#include "jan_search/web_search.hpp"

namespace {

using jan_search::format_serper_results;

// The formatter keeps re-breaking this text at every run.
// clang-format off
const std::string kNote =
    "⚠️ Lưu ý đơn vị (quan trọng): Trong kết quả tìm kiếm Việt Nam, dấu chấm/phẩy dùng ngược với quốc "
    "tế. "
    "'184,000' nghĩa là 184.000 (một trăm tám mươi tư nghìn). Giá vàng Việt Nam: đơn vị là VND/lượng "
    "(1 lượng = 37.5g). '184,000' hoặc '18,400,000' đều là giá mỗi lượng vàng (khoảng 184 triệu đồng). "
    "XAU/USD '5,278' nghĩa là 5.278 USD/ounce. Hãy giải thích rõ đơn vị khi trả lời.\n\n";
// clang-format on

TEST(FormatSerperResults, UnitNoteIsTheFixedText) {
  // The size is in bytes, and accented letters take two or three each. Checking it first stops the
  // test if the literal above was altered, since later tests use it as their expected text.
  ASSERT_EQ(kNote.size(), 473u);
  EXPECT_EQ(kNote.substr(0, 6), "\xE2\x9A\xA0\xEF\xB8\x8F");  // U+26A0 U+FE0F
  // An empty object is a valid reply with no sections, so only the heading and the note remain.
  EXPECT_EQ(format_serper_results("{}", "gold"), "## Google Search Results: \"gold\"\n\n" + kNote);
}

TEST(FormatSerperResults, UnitNoteFollowsTheSevenWordsInAnyCase) {
  struct Case {
    const char* query;
    bool note;
  };
  // Case folding has to reach beyond ASCII, as "ĐÔ" and "CHỨNG KHOÁN" show. Accents still count:
  // "gia vang" brings no note.
  const Case cases[] = {
      {"GIÁ xăng", true},    {"Vàng SJC", true},          {"GoLd price", true},
      {"1 ĐÔ la", true},     {"USD rate", true},          {"tỷ giá hôm nay", true},
      {"CHỨNG KHOÁN", true}, {"thời tiết Hà Nội", false}, {"gia vang", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string out = format_serper_results("{}", c.query);
    // The opening words are enough here, because the test above pins the complete text.
    EXPECT_EQ(out.find("⚠️ Lưu ý") != std::string::npos, c.note) << c.query;
  }
}

TEST(FormatSerperResults, FullReply) {
  std::string reply = R"({
    "knowledgeGraph": {"title": "Hà Nội", "description": "Thủ đô"},
    "organic": [
      {"title": "T1", "snippet": "S1", "link": "https://a/1"},
      {"snippet": "S2", "link": "https://a/2"},
      {"title": "T3", "link": "https://a/3"},
      {"title": "T4", "snippet": "S4"},
      "not an object",
      {"title": 5, "snippet": null, "link": ["x"]}
    ],
    "peopleAlsoAsk": [{"question": "Q1"}, {"nothing": 1}, {"question": "Q3"}, {"question": "Q4"}, {"question": "Q5"}]
  })";
  // An entry that is not an object keeps its number and gets placeholders, and fields of the wrong
  // type are treated like missing ones. Related questions are cut to the first three entries
  // before those without a question are dropped, so Q1 and Q3 remain and Q4 does not move up. The
  // note appears because "thủ đô" contains the same "đô" as the currency word.
  EXPECT_EQ(format_serper_results(reply, "thủ đô"),
            "## Google Search Results: \"thủ đô\"\n\n" + kNote +
                "**Featured: Hà Nội** — Thủ đô\n\n"
                "1. **T1**\n   S1\n   Source: https://a/1\n\n"
                "2. **(no title)**\n   S2\n   Source: https://a/2\n\n"
                "3. **T3**\n   (no snippet)\n   Source: https://a/3\n\n"
                "4. **T4**\n   S4\n   Source: \n\n"
                "5. **(no title)**\n   (no snippet)\n   Source: \n\n"
                "6. **(no title)**\n   (no snippet)\n   Source: \n\n"
                "### Related Questions:\n- Q1\n- Q3\n\n");
}

TEST(FormatSerperResults, AtMostEightOrganicResults) {
  std::string organic;
  for (int i = 1; i <= 12; ++i) {
    if (i > 1) organic += ",";
    organic += "{\"title\":\"T" + std::to_string(i) + "\",\"snippet\":\"s\",\"link\":\"l\"}";
  }
  // The query brings no note, and the snippets and links hold no digits, so "9. " could only come
  // from a ninth result.
  std::string out = format_serper_results("{\"organic\":[" + organic + "]}", "q");
  EXPECT_NE(out.find("8. **T8**\n"), std::string::npos);
  EXPECT_EQ(out.find("9. "), std::string::npos);
  EXPECT_EQ(out.find("T9"), std::string::npos);
}

TEST(FormatSerperResults, SectionsThatAreLeftOut) {
  const std::string head = "## Google Search Results: \"q\"\n\n";
  struct Case {
    const char* reply;
    std::string expected;
  };
  // The featured line needs both a title and a description as strings. The related heading depends
  // on the array having entries, not on any of them being usable, so one entry without a question
  // still prints it. Valid JSON of another shape gives just the heading, unlike text that does not
  // parse.
  const Case cases[] = {
      {R"({"knowledgeGraph": {"title": "T"}})", head},
      {R"({"knowledgeGraph": {"title": "T", "description": 3}})", head},
      {R"({"knowledgeGraph": "T"})", head},
      {R"({"peopleAlsoAsk": []})", head},
      {R"({"peopleAlsoAsk": [{"q": 1}]})", head + "### Related Questions:\n\n"},
      {R"({"organic": {"title": "x"}})", head},
      {R"({"organic": []})", head},
      {"[1, 2]", head},
      {"\"text\"", head},
      {"null", head},
  };
  for (const auto& c : cases) EXPECT_EQ(format_serper_results(c.reply, "q"), c.expected) << c.reply;
}

TEST(FormatSerperResults, ReplyThatIsNotJson) {
  // The fallback sentence stands alone: this query would otherwise bring the unit note.
  EXPECT_EQ(format_serper_results("<html>oops</html>", "giá vàng"),
            "Search results for \"giá vàng\": (could not parse response)");
  EXPECT_EQ(format_serper_results("", "q"), "Search results for \"q\": (could not parse response)");
}

TEST(SearchRequest, EffectiveCount) {
  // Only a missing count becomes 5. A given count is capped at 10, so 25 turns into 10, and 0
  // passes through unchanged.
  EXPECT_EQ(jan_search::effective_count(std::nullopt), 5u);
  EXPECT_EQ(jan_search::effective_count(3), 3u);
  EXPECT_EQ(jan_search::effective_count(10), 10u);
  EXPECT_EQ(jan_search::effective_count(25), 10u);
  EXPECT_EQ(jan_search::effective_count(0), 0u);
}

TEST(SearchRequest, BodyKeepsItsMemberOrder) {
  // The members come in alphabetical order. Quotes in the query are escaped, while accented
  // letters stay as plain UTF-8.
  EXPECT_EQ(jan_search::search_request_body("giá \"vàng\"", 0),
            R"({"gl":"vn","hl":"vi","num":0,"q":"giá \"vàng\""})");
}

TEST(SearchRequest, EndpointDefaultsToTheSearchApi) {
  // Only the scheme and the end of the path are pinned, not the host.
  EXPECT_TRUE(jan_search::serper_endpoint().starts_with("https://"));
  EXPECT_TRUE(jan_search::serper_endpoint().ends_with("/search"));
  auto t = jan_search::default_search_target();
  EXPECT_EQ(t.log_path, "/tmp/jan-search.log");
  EXPECT_EQ(t.timeout, std::chrono::seconds(15));
}

TEST(MaskKey, CutsOnCharacterBoundaries) {
  struct Case {
    std::string key, masked;
  };
  // Lengths are counted in bytes. Up to eight bytes the mask hides everything; from nine on it
  // shows at most four at each end. A character cut by either limit is dropped whole, so that end
  // gets shorter, and the output stays valid UTF-8. Spaces are not trimmed.
  const Case cases[] = {
      {"", ""},
      {"a", "****"},
      {"12345678", "****"},
      {"123456789", "1234...6789"},
      {" abcdefgh ", " abc...fgh "},
      {"abé1234567", "abé...4567"},   // é fills bytes 2-3: the head keeps it whole
      {"abcé1234567", "abc...4567"},  // é straddles byte 4: left out of the head
      {"123456é789", "1234...789"},   // é straddles the tail's first byte: left out
      {"1234567é89", "1234...é89"},   // é starts the tail: kept whole
      {"12345678é9", "1234...8é9"},
      {"ééééé", "éé...éé"},
  };
  for (const auto& c : cases) EXPECT_EQ(jan_search::mask_key(c.key), c.masked) << c.key;
}

TEST(SearchLog, LocalTimeForm) {
  std::string t = jan_search::format_local_time(std::chrono::system_clock::now());
  // The current time cannot be predicted, so this checks the shape only; the next test checks
  // values.
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << t;
}

TEST(SearchLog, LocalTimeIsTheZonesWallClockWithPaddedFields) {
  struct Case {
    const char* tz;
    std::int64_t epoch;
    const char* shown;
  };
  // POSIX zone strings need no zone database; "UTC-7" is seven hours east of UTC.
  const Case cases[] = {
      {"UTC0", 1741313101, "2025-03-07 02:05:01"},
      {"UTC-7", 1741313101, "2025-03-07 09:05:01"},
      {"UTC-7", 1767211209, "2026-01-01 03:00:09"},
      {"UTC5", 1767211209, "2025-12-31 15:00:09"},
  };
  // The zone belongs to the whole process, and tzset makes the C library pick up the changed
  // variable. The checks do not stop the test on failure, so the loop always reaches the cleanup
  // after it.
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(c.epoch));
    EXPECT_EQ(jan_search::format_local_time(t), c.shown) << c.tz << " " << c.epoch;
  }
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
