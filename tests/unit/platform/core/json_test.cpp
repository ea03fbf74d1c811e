// JSON text: compact, never throwing on a model's broken bytes; order kept or sorted.
#include "platform/json.hpp"

#include <gtest/gtest.h>

// Checks the text made from two JSON types: Value keeps members in insertion order, SortedJson
// orders them by key. Broken UTF-8 must come out as replacement characters, because a throw would
// lose the whole message.
TEST(Json, CompactTextKeepsDeclaredOrder) {
  platform::Value v;
  v["event"] = "chunk";
  v["data"] = {{"z", 1}, {"a", nullptr}};
  EXPECT_EQ(platform::to_json_text(v), R"({"event":"chunk","data":{"z":1,"a":null}})");

  platform::SortedJson s;
  s["stream"] = true;
  s["model"] = "m";
  s["max_tokens"] = 5;
  EXPECT_EQ(platform::to_json_text(s), R"({"max_tokens":5,"model":"m","stream":true})");
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  // 0xff and 0xfe each give one U+FFFD, while the cut-off sequence 0xe2 0x82 gives one for both
  // bytes.
  platform::Value v = {{"data", std::string("ok \xff\xfe end \xe2\x82")}};
  std::string text;
  ASSERT_NO_THROW(text = platform::to_json_text(v));
  EXPECT_EQ(text, "{\"data\":\"ok \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD\"}");
  platform::SortedJson s = std::string("\xc0");
  EXPECT_EQ(platform::to_json_text(s), "\"\xEF\xBF\xBD\"");
  EXPECT_EQ(platform::to_json_text(platform::Value("Xin chào")), "\"Xin chào\"");
}

TEST(Json, ToOrderedKeepsSortedOrderAndTypes) {
  // The alpha value is 2^64 - 1, which fits only an unsigned 64-bit integer, so a signed
  // conversion would show.
  auto s = platform::SortedJson::parse(
      R"({"zeta":{"b":[1,2.5,-3,"x",true,null],"a":{}},"alpha":18446744073709551615,"mid":[]})");
  auto o = platform::to_ordered(s);
  EXPECT_EQ(platform::to_json_text(o), platform::to_json_text(s));
  EXPECT_EQ(o.begin().key(), "alpha");
  EXPECT_TRUE(o["alpha"].is_number_unsigned());
  EXPECT_TRUE(o["zeta"]["b"][1].is_number_float());
  EXPECT_TRUE(o["zeta"]["b"][2].is_number_integer());
  // New members now keep their insertion order.
  o["aaa"] = 1;
  EXPECT_EQ((--o.end()).key(), "aaa");
}
