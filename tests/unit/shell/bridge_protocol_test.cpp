// The bridge's wire format: requests from the page, envelopes to it.
#include "shell/bridge_protocol.hpp"

#include <gtest/gtest.h>

namespace {

namespace bridge = shell::bridge;

TEST(BridgeRequest, ParsesArgumentsRawBytesAndDefaults) {
  auto r = bridge::parse_request(R"({"id":7,"cmd":"jan_debug_log","args":{"msg":"hi","b":1}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 7u);
  EXPECT_EQ(r->command, "jan_debug_log");
  EXPECT_FALSE(r->payload.is_raw());
  EXPECT_EQ(r->payload.json.dump(), R"({"msg":"hi","b":1})");

  auto none = bridge::parse_request(R"({"id":8,"cmd":"get_app_build_info"})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->payload.json.is_object());
  EXPECT_TRUE(none->payload.json.empty());

  auto raw = bridge::parse_request(R"({"id":9,"cmd":"x","raw":"AQID"})");
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->payload.is_raw());
  EXPECT_EQ(*raw->payload.raw, std::string("\x01\x02\x03"));
}

TEST(BridgeRequest, RefusesMalformedRequestsAndKeepsTheIdWhenKnown) {
  struct Case {
    const char* text;
    std::uint64_t id;
  } cases[] = {
      {"not json", 0},
      {"[1,2]", 0},
      {R"({"cmd":"x"})", 0},
      {R"({"id":0,"cmd":"x"})", 0},
      {R"({"id":-3,"cmd":"x"})", 0},
      {R"({"id":"5","cmd":"x"})", 0},
      {R"({"id":5})", 5},
      {R"({"id":5,"cmd":7})", 5},
      {R"({"id":6,"cmd":"x","raw":"%%%"})", 6},
      {R"({"id":6,"cmd":"x","raw":5})", 6},
  };
  for (const auto& c : cases) {
    auto r = bridge::parse_request(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().id, c.id) << c.text;
    EXPECT_TRUE(r.error().message.starts_with("malformed bridge request")) << c.text;
  }
}

TEST(BridgeEnvelope, KeepsTheValueTextAndItsKeyOrder) {
  EXPECT_EQ(bridge::reply_ok(3, R"({"z":1,"a":{"y":2,"b":3}})"),
            R"({"kind":"reply","id":3,"ok":true,"value":{"z":1,"a":{"y":2,"b":3}}})");
  EXPECT_EQ(bridge::reply_ok(3, "null"), R"({"kind":"reply","id":3,"ok":true,"value":null})");
  EXPECT_EQ(bridge::reply_ok(3, "{broken"), R"({"kind":"reply","id":3,"ok":true,"value":null})");
  EXPECT_EQ(bridge::reply_error(4, "Lỗi \"x\"\n"),
            R"({"kind":"reply","id":4,"ok":false,"error":"Lỗi \"x\"\n"})");
  EXPECT_EQ(bridge::channel_message(5, R"({"event":"chunk","data":{"delta":"a"}})"),
            R"({"kind":"channel","id":5,"message":{"event":"chunk","data":{"delta":"a"}}})");
  EXPECT_EQ(bridge::event_message("iris_progress", 9, R"({"status":"done"})"),
            R"({"kind":"event","event":"iris_progress","handler":9,"payload":{"status":"done"}})");
}

TEST(BridgeEnvelope, DeliverScriptQuotesTheEnvelopeAsOneString) {
  const std::string s = bridge::deliver_script(R"({"a":"</script>'\"\\"})");
  EXPECT_EQ(s, R"(window.__quorbinDeliver && window.__quorbinDeliver("{\"a\":\"</script>'\\\"\\\\\"}");)");
  // Invalid UTF-8 never reaches the page as such.
  EXPECT_EQ(bridge::js_string("a\xff"), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
