// The bridge's wire format: requests from the page, envelopes to it.
#include "shell/bridge_protocol.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace {

namespace bridge = shell::bridge;

// Covers the three forms of a payload: JSON arguments, none at all, which reads as an empty object
// rather than null, and raw bytes sent as text.
TEST(BridgeRequest, ParsesArgumentsRawBytesAndDefaults) {
  auto r = bridge::parse_request(R"({"id":7,"cmd":"jan_debug_log","args":{"msg":"hi","b":1}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 7u);
  EXPECT_EQ(r->command, "jan_debug_log");
  EXPECT_FALSE(r->payload.is_raw());
  // "msg" stays ahead of "b", so the arguments keep the order of the request instead of being
  // sorted by key.
  EXPECT_EQ(r->payload.json.dump(), R"({"msg":"hi","b":1})");

  auto none = bridge::parse_request(R"({"id":8,"cmd":"get_app_build_info"})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->payload.json.is_object());
  EXPECT_TRUE(none->payload.json.empty());

  auto raw = bridge::parse_request(R"({"id":9,"cmd":"x","raw":"AQID"})");
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->payload.is_raw());
  // The four characters of the text decode to three bytes, with the values 1, 2 and 3.
  EXPECT_EQ(*raw->payload.raw, std::string("\x01\x02\x03"));
}

// The error carries the id so that a failure can be matched to its call. A valid id is a JSON
// number above zero, which leaves 0 free to mean that none could be read: the string "5" gives 0,
// while a bad cmd or raw after a valid id keeps that id.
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

// Wraps the inner text in the given number of JSON arrays: nest(2) gives [[1]].
std::string nest(std::size_t levels, const std::string& inner = "1") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// Depth is counted from the value of "args" itself. An args object is one level, so nest(127)
// inside it makes 128 and passes, while nest(128) makes 129 and fails; as the direct value of
// args, nest(128) still passes. An args object's error names the key that went too deep, wherever
// it stands.
TEST(BridgeRequest, ArgumentsNestAtMost128Levels) {
  const std::string cause = "recursion limit exceeded (more than 128 levels of nesting)";
  struct Case {
    std::string text;
    std::optional<std::string> args_error;
  } cases[] = {
      {R"({"id":1,"cmd":"c","args":{"a":)" + nest(127) + "}}", std::nullopt},
      {R"({"id":1,"cmd":"c","args":{"a":)" + nest(128) + "}}", "invalid args `a` for command `c`: " + cause},
      {R"({"id":1,"cmd":"c","args":{"ok":1,"deep":)" + nest(12000) + "}}",
       "invalid args `deep` for command `c`: " + cause},
      {R"({"args":{"m":)" + nest(12000) + R"(},"cmd":"c","id":1})",
       "invalid args `m` for command `c`: " + cause},
      {R"({"id":1,"cmd":"c","args":)" + nest(128) + "}", std::nullopt},
      {R"({"id":1,"cmd":"c","args":)" + nest(129) + "}", "invalid args for command `c`: " + cause},
      // Only the last "args" counts; deep values elsewhere are skipped unread.
      {R"({"id":1,"cmd":"c","args":{"a":)" + nest(200) + R"(},"args":{"a":1}})", std::nullopt},
      {R"({"id":1,"cmd":"c","other":)" + nest(12000) + "}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = bridge::parse_request(c.text);
    // Too deep arguments do not fail the parse: the request comes back with its id and command,
    // and the cause is in args_error. The text is cut for the message because some cases are over
    // 24000 characters long.
    ASSERT_TRUE(r) << c.text.substr(0, 60) << ": " << r.error().message;
    EXPECT_EQ(r->id, 1u);
    EXPECT_EQ(r->command, "c");
    EXPECT_EQ(r->args_error, c.args_error) << c.text.substr(0, 60);
    // peek_request reads just the id and the command, and must manage that on the same over-deep
    // texts and with the keys in another order.
    auto head = bridge::peek_request(c.text);
    ASSERT_TRUE(head);
    EXPECT_EQ(std::pair(head->id, head->command), std::pair(std::uint64_t{1}, std::string("c")));
  }
}

TEST(BridgeRequest, LoneSurrogateEscapesReadAsTheReplacementCharacter) {
  struct Case {
    const char* value;  // JSON text of the argument
    // One literal below is split before its "b", since a hex escape would otherwise take that
    // letter as a further digit.
    const char* read;   // UTF-8 of what the host reads
  } cases[] = {
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("a\udc00b")",
       "a\xEF\xBF\xBD"
       "b"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\\ud800")", "\\ud800"},
      {R"("\"\ud800")", "\"\xEF\xBF\xBD"},
      {R"("\ud800\n")", "\xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) {
    auto r = bridge::parse_request(std::string(R"({"id":3,"cmd":"c","args":{"v":)") + c.value + "}}");
    ASSERT_TRUE(r) << c.value << ": " << r.error().message;
    EXPECT_EQ(r->payload.json["v"], c.read) << c.value;
  }
  // The same replacement applies to the command and to the keys of the arguments, not only to
  // string values.
  auto key = bridge::parse_request(R"({"id":3,"cmd":"c\udfff","args":{"k\ud800":1}})");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->command, "c\xEF\xBF\xBD");
  EXPECT_EQ(key->payload.json.dump(), "{\"k\xEF\xBF\xBD\":1}");
}

// The id comes first in these texts, so it is known before the arguments break off, hold a byte
// that is not UTF-8, or stop after a comma.
TEST(BridgeRequest, TheIdOfATextThatBreaksOffIsKept) {
  for (const char* text : {R"({"id":6,"cmd":"x","args":{)", "{\"id\":6,\"cmd\":\"x\",\"args\":\"\xFF\"}",
                           R"({"id":6,"cmd":"x","args":{"a":1,})"}) {
    auto r = bridge::parse_request(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().id, 6u) << text;
    EXPECT_TRUE(r.error().message.starts_with("malformed bridge request: ")) << r.error().message;
  }
}

// The value is JSON text that goes into the envelope as it stands, so "z" stays ahead of "a".
// Error text is plain and gets quoted and escaped instead.
TEST(BridgeEnvelope, KeepsTheValueTextAndItsKeyOrder) {
  EXPECT_EQ(bridge::reply_ok(3, R"({"z":1,"a":{"y":2,"b":3}})"),
            R"({"kind":"reply","id":3,"ok":true,"value":{"z":1,"a":{"y":2,"b":3}}})");
  EXPECT_EQ(bridge::reply_ok(3, "null"), R"({"kind":"reply","id":3,"ok":true,"value":null})");
  // reply_ok_built takes over the caller's string; the result must be the same whether or not
  // extra room was reserved in it for the envelope.
  for (std::size_t room : {0, 100}) {
    std::string text = R"({"z":1,"a":"x"})";
    text.reserve(text.size() + room);
    EXPECT_EQ(bridge::reply_ok_built(3, std::move(text)), bridge::reply_ok(3, R"({"z":1,"a":"x"})"));
  }
  // A value that is not valid JSON is replaced by null, so the envelope around it can still be
  // parsed.
  EXPECT_EQ(bridge::reply_ok(3, "{broken"), R"({"kind":"reply","id":3,"ok":true,"value":null})");
  EXPECT_EQ(bridge::reply_error(4, "Lỗi \"x\"\n"),
            R"({"kind":"reply","id":4,"ok":false,"error":"Lỗi \"x\"\n"})");
  EXPECT_EQ(bridge::channel_message(5, R"({"event":"chunk","data":{"delta":"a"}})"),
            R"({"kind":"channel","id":5,"message":{"event":"chunk","data":{"delta":"a"}}})");
  EXPECT_EQ(bridge::event_message("iris_progress", 9, R"({"status":"done"})"),
            R"({"kind":"event","event":"iris_progress","handler":9,"payload":{"status":"done"}})");
}

// A value of the largest size a reply may carry still reaches the page, whatever the call's id.
TEST(BridgeEnvelope, TheLargestValueFitsThePageWithAnyId) {
  for (const std::uint64_t id : {std::uint64_t{1}, std::numeric_limits<std::uint64_t>::max()}) {
    // The value "1" is one byte, so size() - 1 is the envelope alone: 42 bytes with a one-digit id
    // and 61 with the largest, which has 20 digits.
    const std::size_t envelope = bridge::reply_ok_built(id, "1").size() - 1;
    EXPECT_LE(envelope + bridge::kMaxReplyValueBytes, bridge::kMaxReplyBytes) << id;
  }
  // Equality, not just a bound: the two limits differ by exactly the longest envelope, so a change
  // to the reply's fields has to change them too.
  EXPECT_EQ(bridge::reply_ok_built(std::numeric_limits<std::uint64_t>::max(), "1").size() - 1 +
                bridge::kMaxReplyValueBytes,
            bridge::kMaxReplyBytes);
}

// js_string returns the text with its quotes, and the stray byte becomes U+FFFD.
TEST(BridgeEnvelope, InvalidUtf8NeverReachesThePageAsSuch) {
  EXPECT_EQ(bridge::js_string("a\xff"), "\"a\xEF\xBF\xBD\"");
}

// A single envelope is still wrapped in an array, so the receiver handles one form only.
TEST(BridgeEnvelope, ABatchIsOneJsonArrayOfItsEnvelopes) {
  const std::vector<std::string_view> two = {R"({"kind":"channel","id":1,"message":1})",
                                             R"({"kind":"event","event":"e","handler":2,"payload":null})"};
  EXPECT_EQ(bridge::batch_text(two), "[" + std::string(two[0]) + "," + std::string(two[1]) + "]");
  EXPECT_EQ(bridge::batch_text(std::span(two).first(1)), "[" + std::string(two[0]) + "]");
}

// Runs the part scripts of `envelope` in a JavaScript engine, as the relay's world would,
// and gives back what the relay put together (or the engine's complaint).
std::string through_parts(std::string_view envelope, std::size_t* parts = nullptr) {
  // One engine for the whole run, never torn down: its teardown runs library code that the
  // sanitizer run cannot check across the library's boundary.
  static JSCContext* const ctx = jsc_context_new();
  // The engine is shared between calls, so an exception left by an earlier one would be taken for
  // a failure of this one.
  jsc_context_clear_exception(ctx);
  // Stands in for the page's relay. Bit 1 of the flags starts a new text, bit 2 completes it, and
  // a part sent alone needs both. Setting got to null first keeps the result of an earlier call
  // from passing as this one's.
  const char* relay =
      "var window = this, got = null, pieces = [];"
      "window.__quorbinPart = function (key, flags, text) {"
      "  if (key !== 7) throw new Error('key ' + key);"
      "  if (flags & 1) pieces = [];"
      "  pieces.push(text);"
      "  if (flags & 2) got = pieces.join('');"
      "};";
  g_object_unref(jsc_context_evaluate(ctx, relay, -1));
  std::size_t n = 0;
  std::string complaint;
  for (std::size_t from = 0; from < envelope.size();) {
    const std::size_t to = bridge::part_end(envelope, from);
    // Each part must move forward, or the loop would not end.
    EXPECT_GT(to, from);
    const std::string script = bridge::part_script(7, envelope, from, to);
    g_object_unref(jsc_context_evaluate(ctx, script.c_str(), static_cast<gssize>(script.size())));
    // The exception belongs to the context and is not released here; its message is copied before
    // the loop is left.
    if (JSCException* e = jsc_context_get_exception(ctx)) {
      complaint = jsc_exception_get_message(e);
      break;
    }
    from = to;
    ++n;
  }
  JSCValue* got = jsc_context_evaluate(ctx, "got", -1);
  // The engine hands over a newly allocated string, so it is copied into out before g_free. If no
  // part carried the closing flag, the text is "null" and the caller's comparison fails.
  char* text = jsc_value_to_string(got);
  std::string out = complaint.empty() ? text : "exception: " + complaint;
  g_free(text);
  g_object_unref(got);
  if (parts) *parts = n;
  return out;
}

TEST(BridgeEnvelope, ALargeReplyGoesInPartsThatTheRelayPutsBackTogether) {
  // Characters of every width, the literal's own quote and escape, and the two line
  // separators that JSON keeps as they are, set so that part ends fall inside characters.
  const std::string unit = "{\"a\":\"it's \\\"q\\\" \\u2028 ỗ \xE2\x80\xA8 😀 \xE2\x80\xA9 é\"}";
  // The text holds characters of two, three and four bytes. Shifting it by 0 to 3 bytes moves the
  // part ends across every position inside the widest one.
  for (std::size_t shift : {0, 1, 2, 3}) {
    std::string envelope(shift, 'x');
    while (envelope.size() < 2 * bridge::kPartBytes + 100) envelope += unit;
    std::size_t parts = 0;
    EXPECT_EQ(through_parts(envelope, &parts), envelope) << "shift " << shift;
    // The text passes two full parts by at least 100 bytes, so a third, short one is needed.
    EXPECT_EQ(parts, 3u);
  }
  std::size_t parts = 0;
  // Holds both the escapes \r\n, which must stay backslash and letter, and a real line break and
  // quote, which must survive the script's own string literal.
  EXPECT_EQ(through_parts("{\"kind\":\"reply\",\"value\":\"\\r\\n\"}\r\n'", &parts),
            "{\"kind\":\"reply\",\"value\":\"\\r\\n\"}\r\n'");
  EXPECT_EQ(parts, 1u);
}

}  // namespace
