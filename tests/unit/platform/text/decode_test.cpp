/*
 * Checks how JSON text becomes typed records and how records become JSON again, down to the exact
 * wording of the errors. The demo structs are registered with PLATFORM_RECORD, and the tests pass
 * parsed values to from_value, arg or args, or pass records to encode, then compare the results.
 * Parsing has a part in the typed step: it notes repeated keys in a marker, which a record field
 * turns into an error and a free-form value drops. Tests share helpers and types but no mutable
 * state, so they can run in any order.
 */
#include "platform/decode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace demo {
struct Function {
  std::string name;
  std::string arguments;
};
struct Call {
  std::string id;
  std::string type;
  Function function;
};
// Member order matters here, because the array form fills members by position. The two optional
// members may be left out of an object, yet they still need a slot in the array form, where null
// stands for no value.
struct Message {
  std::string role;
  std::string content;
  std::optional<std::vector<Call>> tool_calls;
  std::optional<std::string> tool_call_id;
};
struct Schema {
  std::string name;
  // A free-form member takes JSON of any kind, null included, but its key is still required:
  // {"name":"n"} fails with a missing field while "parameters":null decodes to a null value.
  platform::Value parameters;
};
// A member whose JSON key is another name, and numbers of every form.
struct Run {
  std::string out;
  std::int32_t code = 0;
  std::uint64_t size = 0;
  double ratio = 0;
  // Optional and narrow at once: null or an absent key gives no value, while a number that is
  // present must still fit 16 bits, so 70000 is an error and not an empty port.
  std::optional<std::uint16_t> port;
};
}  // namespace demo

// The order of names in a registration is the order of the keys written by encode and of the
// elements read from an array. Reordering it changes the output and the meaning of positional
// input, even if the struct itself stays the same.
PLATFORM_RECORD(demo::Function, name, arguments);
PLATFORM_RECORD(demo::Call, id, type, function);
PLATFORM_RECORD(demo::Message, role, content, tool_calls, tool_call_id);
PLATFORM_RECORD(demo::Schema, name, parameters);
// The parenthesised pair binds the member out to the key "stdout" in both directions. Error
// messages use the key too, so a missing value is reported as `stdout`, not as `out`.
PLATFORM_RECORD(demo::Run, (out, "stdout"), code, size, ratio, port);

namespace d = platform::decode;

namespace {

// Decodes JSON text as T through the duplicate-marking parser; the error text or "ok".
template <class T>
std::string outcome(std::string_view json) {
  auto v = d::parse_payload(json);
  // The added prefix keeps a typing mistake in a test's JSON from being taken for a decoding
  // error, since no expected text in the tables starts this way.
  if (!v) return "parse error: " + v.error();
  auto r = d::from_value<T>(*v);
  return r ? "ok" : r.error();
}

struct Case {
  // A plain pointer is enough because the rows use string literals, which live as long as the
  // program.
  const char* json;
  std::string expected;
};

// The same record is read from an object and from an array, and the rules differ. An object may
// omit tool_calls and tool_call_id, but ["user","hi",null] has 3 elements where 4 are needed and
// fails on its length. Too many elements get a different message from too few. A repeated known
// key is an error even when both values have the right type, whereas null is refused for a
// required string.
TEST(DecodeRecord, ErrorsReadLikeATypedReader) {
  const std::vector<Case> cases = {
      {R"({"role":"user","content":"hi"})", "ok"},
      {R"({"role":"user"})", "missing field `content`"},
      {R"({"content":"hi"})", "missing field `role`"},
      {R"({"role":"user","content":null})", "invalid type: null, expected a string"},
      {R"({"role":"user","content":5})", "invalid type: integer `5`, expected a string"},
      {R"({"role":true,"content":""})", "invalid type: boolean `true`, expected a string"},
      {R"({"role":"user","content":[]})", "invalid type: sequence, expected a string"},
      {R"({"role":"user","content":{}})", "invalid type: map, expected a string"},
      {R"({"role":"user","role":"x","content":""})", "duplicate field `role`"},
      // A repeated unknown key is skipped like any unknown key.
      {R"({"role":"user","name":"a","name":"b","content":""})", "ok"},
      {R"({"role":"user","content":"","name":"extra"})", "ok"},
      {R"({"role":"user","content":"","tool_calls":null,"tool_call_id":null})", "ok"},
      {R"({"role":"user","content":"","tool_calls":{}})", "invalid type: map, expected a sequence"},
      {R"({"role":"user","content":"","tool_call_id":7})", "invalid type: integer `7`, expected a string"},
      {R"(["user","hi",null,null])", "ok"},
      {R"(["user","hi",[],"id-1"])", "ok"},
      {R"(["user","hi",null])", "invalid length 3, expected struct Message with 4 elements"},
      {R"([])", "invalid length 0, expected struct Message with 4 elements"},
      {R"(["user","hi",null,null,5])", "invalid length 5, expected fewer elements in array"},
      {R"([null,"hi",null,null])", "invalid type: null, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct Message"},
      {R"(null)", "invalid type: null, expected struct Message"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected struct Message"},
  };
  // EXPECT_EQ lets the loop go on after a failed row, and the streamed JSON tells which row it
  // was, as the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(outcome<demo::Message>(c.json), c.expected) << c.json;
}

// Each level picks its form on its own, so an object may hold an array record that holds an object
// record. An error from an inner level comes out unchanged, without a path: ["f"] as a function
// reports length 1 for struct Function and does not mention tool_calls. In the last row the map
// sits where the arguments string belongs.
TEST(DecodeRecord, NestedRecordsInBothForms) {
  const std::vector<Case> cases = {
      {R"({"role":"a","content":"","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"{}"}}]})",
       "ok"},
      {R"({"role":"a","content":"","tool_calls":[["1","function",["f","{}"]]]})", "ok"},
      {R"({"role":"a","content":"","tool_calls":[["1","function",["f"]]]})",
       "invalid length 1, expected struct Function with 2 elements"},
      {R"({"role":"a","content":"","tool_calls":[{"id":"1","type":"function"}]})",
       "missing field `function`"},
      {R"({"role":"a","content":"","tool_calls":[{"id":"1","type":"t","function":{"name":"f","name":"g","arguments":""}}]})",
       "duplicate field `name`"},
      {R"({"role":"a","content":"","tool_calls":[{"id":"1","type":"t","function":"f"}]})",
       "invalid type: string \"f\", expected struct Function"},
      {R"(["a","",[{"id":"1","type":"t","function":["f",{}]}],null])",
       "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<demo::Message>(c.json), c.expected) << c.json;

  // Here the decoded values are checked, not just success. The function object lists arguments
  // before name, the reverse of the declared order, to show that objects are matched by key while
  // the arrays around it are matched by position.
  auto v = d::parse_payload(R"(["u","c",[["1","function",{"arguments":"{\"q\":1}","name":"search"}]],"x"])");
  // The ASSERT forms end the test at once, which keeps the dereferences below from touching an
  // empty result.
  ASSERT_TRUE(v);
  auto m = d::from_value<demo::Message>(*v);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->role, "u");
  EXPECT_EQ(m->tool_call_id, "x");
  ASSERT_TRUE(m->tool_calls);
  ASSERT_EQ(m->tool_calls->size(), 1u);
  EXPECT_EQ((*m->tool_calls)[0].function.name, "search");
  // The argument text is itself JSON but is kept as a string: one level of escapes is removed and
  // nothing inside it is parsed.
  EXPECT_EQ((*m->tool_calls)[0].function.arguments, R"({"q":1})");
}

// Output has every declared key, in declared order. An empty optional is written as null instead
// of being left out, an empty vector stays [], and a double of zero is written 0.0 so that it
// still reads as a floating-point number. The largest 64-bit unsigned value must keep all its
// digits, which a detour through double would lose.
TEST(EncodeRecord, DeclaredOrderKeysAndNumberForms) {
  struct EncodeCase {
    // Holding the encoded value lets rows of different source types share one table; the text is
    // produced only in the loop.
    platform::Value value;
    std::string expected;
  };
  const std::vector<EncodeCase> cases = {
      {d::encode(demo::Run{"a\n", -1, std::numeric_limits<std::uint64_t>::max(), 0.5, 8080}),
       R"({"stdout":"a\n","code":-1,"size":18446744073709551615,"ratio":0.5,"port":8080})"},
      {d::encode(demo::Run{}), R"({"stdout":"","code":0,"size":0,"ratio":0.0,"port":null})"},
      {d::encode(demo::Message{"u", "c", std::vector<demo::Call>{{"1", "function", {"f", "{}"}}}, "x"}),
       R"({"role":"u","content":"c","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"{}"}}],"tool_call_id":"x"})"},
      {d::encode(demo::Message{"u", "c", std::vector<demo::Call>{}, std::nullopt}),
       R"({"role":"u","content":"c","tool_calls":[],"tool_call_id":null})"},
      {d::encode(std::vector<demo::Function>{{"a", "1"}, {"b", "2"}}),
       R"([{"name":"a","arguments":"1"},{"name":"b","arguments":"2"}])"},
      {d::encode(std::vector<demo::Function>{}), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.dump(), c.expected);
}

// An rvalue is written the same, and gives up its texts and its vectors' memory.
TEST(EncodeRecord, AnRvalueMovesItsTextsOut) {
  // A text of 100 characters is longer than the inline buffer of the common standard libraries, so
  // it owns heap memory that can really be handed over.
  std::vector<demo::Message> messages{
      {"user", std::string(100, 'x'), std::vector<demo::Call>{{"1", "t", {"f", "{}"}}}, "id"}};
  // The copying call has to come first, because the moving call below empties the vector and
  // leaves nothing to compare with.
  const std::string copied = d::encode(messages).dump();
  const std::string moved = d::encode(std::move(messages)).dump();
  EXPECT_EQ(moved, copied);
  // std::move is only a cast, so an empty vector here shows that encode itself took the contents.
  // The capacity check goes further: clear() alone would leave the size at 0 but keep the
  // allocation, and this expects the memory to be released as well.
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(messages.capacity(), 0u);
}

// The encoded value goes straight into from_value without becoming text, so this covers the
// agreement of keys and types and not the parser. The empty port travels as null and comes back
// empty.
TEST(EncodeRecord, TheSameKeysDecodeBack) {
  const demo::Run run{"text", 7, 9, 1.25, std::nullopt};
  auto back = d::from_value<demo::Run>(d::encode(run));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->out, "text");
  EXPECT_EQ(back->code, 7);
  EXPECT_EQ(back->size, 9u);
  // Exact comparison is fine because 1.25 has a finite binary form.
  EXPECT_EQ(back->ratio, 1.25);
  EXPECT_FALSE(back->port);
  // The member's own name is not a key of the record.
  EXPECT_EQ(outcome<demo::Run>(R"({"out":"x","code":1,"size":1,"ratio":1})"), "missing field `stdout`");
}

// Three inputs lead to two states: an absent key and null both give no value, while [] gives a
// value that holds an empty vector. Code that tells "no calls given" from "an empty list of calls"
// depends on that difference.
TEST(DecodeRecord, OptionalFieldsAbsentNullOrEmpty) {
  // The lambda returns a value, and the ASSERT macros work only in functions returning void, hence
  // EXPECT inside it. On a failed decode value_or supplies a default message, so the failure is
  // recorded and the test goes on.
  auto decode = [](std::string_view json) {
    auto v = d::parse_payload(json);
    EXPECT_TRUE(v);
    auto m = d::from_value<demo::Message>(*v);
    EXPECT_TRUE(m) << json;
    return m.value_or(demo::Message{});
  };
  EXPECT_FALSE(decode(R"({"role":"a","content":""})").tool_calls.has_value());
  EXPECT_FALSE(decode(R"({"role":"a","content":"","tool_calls":null})").tool_calls.has_value());
  auto empty = decode(R"({"role":"a","content":"","tool_calls":[]})");
  ASSERT_TRUE(empty.tool_calls.has_value());
  EXPECT_TRUE(empty.tool_calls->empty());
}

TEST(DecodeRecord, LastValueWinsAndAnyValueLosesTheMarker) {
  // A repeated key inside a free-form value is not an error; the last value is kept.
  auto v =
      d::parse_payload(R"({"name":"n","parameters":{"type":"object","type":"string","b":{"x":1,"x":2}}})");
  ASSERT_TRUE(v);
  auto s = d::from_value<demo::Schema>(*v);
  ASSERT_TRUE(s) << s.error();
  // The outer "type" goes from "object" to "string" and the inner "x" from 1 to 2. Comparing the
  // whole dump also proves that no marker key is left at either level, since it would show up as
  // an extra member.
  EXPECT_EQ(s->parameters.dump(), R"({"type":"string","b":{"x":2}})");

  auto null_params = d::parse_payload(R"({"name":"n","parameters":null})");
  ASSERT_TRUE(null_params);
  auto s2 = d::from_value<demo::Schema>(*null_params);
  ASSERT_TRUE(s2);
  EXPECT_TRUE(s2->parameters.is_null());
  EXPECT_EQ(outcome<demo::Schema>(R"({"name":"n"})"), "missing field `parameters`");
}

// Unlike outcome, this gives a fixed text for a parse failure. Despite the name it also serves
// double and bool in the table below.
template <class T>
std::string int_outcome(std::string_view json) {
  auto v = d::parse_payload(json);
  if (!v) return "parse error";
  auto r = d::from_value<T>(*v);
  return r ? "ok" : r.error();
}

// Two kinds of failure are kept apart. An integer outside the target's range is an "invalid
// value", as 256 is for u8, where the top is 255; anything that is not an integer is an "invalid
// type". A floating-point number is refused even when it is whole, so 2.0 fails, and 1e3 is read
// as floating point and reported as 1000.0. The other direction is allowed: the integer 3 decodes
// as a double.
TEST(DecodeNumbers, RangeOfEveryWidth) {
  struct NumCase {
    // Each instantiation of int_outcome is a plain function of the same signature, so one table
    // can mix target types.
    std::function<std::string(std::string_view)> decode;
    const char* json;
    std::string expected;
  };
  const std::vector<NumCase> cases = {
      {int_outcome<std::uint8_t>, "255", "ok"},
      {int_outcome<std::uint8_t>, "256", "invalid value: integer `256`, expected u8"},
      {int_outcome<std::uint8_t>, "-1", "invalid value: integer `-1`, expected u8"},
      {int_outcome<std::int8_t>, "-128", "ok"},
      {int_outcome<std::int8_t>, "-129", "invalid value: integer `-129`, expected i8"},
      {int_outcome<std::int8_t>, "128", "invalid value: integer `128`, expected i8"},
      {int_outcome<std::uint16_t>, "65536", "invalid value: integer `65536`, expected u16"},
      {int_outcome<std::int16_t>, "-32769", "invalid value: integer `-32769`, expected i16"},
      {int_outcome<std::uint32_t>, "4294967295", "ok"},
      {int_outcome<std::uint32_t>, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {int_outcome<std::uint32_t>, "-1", "invalid value: integer `-1`, expected u32"},
      {int_outcome<std::int32_t>, "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {int_outcome<std::int32_t>, "-2147483648", "ok"},
      {int_outcome<std::uint64_t>, "18446744073709551615", "ok"},
      {int_outcome<std::uint64_t>, "-5", "invalid value: integer `-5`, expected u64"},
      {int_outcome<std::int64_t>, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {int_outcome<std::int64_t>, "-9223372036854775808", "ok"},
      {int_outcome<std::uint32_t>, "2.0", "invalid type: floating point `2.0`, expected u32"},
      {int_outcome<std::uint32_t>, "1.5", "invalid type: floating point `1.5`, expected u32"},
      {int_outcome<std::uint32_t>, "1e3", "invalid type: floating point `1000.0`, expected u32"},
      {int_outcome<std::uint32_t>, "\"5\"", "invalid type: string \"5\", expected u32"},
      {int_outcome<std::uint32_t>, "null", "invalid type: null, expected u32"},
      {int_outcome<double>, "3", "ok"},
      {int_outcome<double>, "true", "invalid type: boolean `true`, expected f64"},
      {int_outcome<bool>, "0", "invalid type: integer `0`, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.json), c.expected) << c.json;
}

// A magnitude too large for float becomes infinity and is not an error, unlike an integer out of
// range: 1e300 is far above the float maximum of about 3.4e38. At the other end 1e-50 lies below
// the smallest subnormal float and becomes zero.
TEST(DecodeFloat, NarrowsToASingleAndSaturatesToInfinity) {
  const std::vector<std::pair<const char*, float>> cases = {
      {"0.7", 0.7f},
      {"3", 3.0f},
      {"-1e-50", -0.0f},
      {"1e300", std::numeric_limits<float>::infinity()},
      {"-1e300", -std::numeric_limits<float>::infinity()},
  };
  for (const auto& [json, expected] : cases) {
    auto r = platform::decode::from_value<float>(platform::Value::parse(json));
    ASSERT_TRUE(r) << json;
    EXPECT_EQ(*r, expected) << json;
  }
  // A float widened back travels as its own shortest text.
  EXPECT_EQ(platform::to_json_text(platform::Value(static_cast<double>(0.7f))), "0.699999988079071");
}

TEST(DecodeDescribe, FoundValues) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"1.5", "floating point `1.5`"},
      {"2.0", "floating point `2.0`"},
      {"-0.25", "floating point `-0.25`"},
      {"1e20", "floating point `100000000000000000000.0`"},
      {R"("x")", "string \"x\""},
      {R"("a\"b\n")", "string \"a\\\"b\\n\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& [json, expected] : cases) {
    auto v = d::parse_payload(json);
    ASSERT_TRUE(v) << json;
    EXPECT_EQ(d::describe(*v), expected) << json;
  }
}

TEST(DecodeParse, MalformedTextIsAnErrorNotAThrow) {
  EXPECT_FALSE(d::parse_payload("{"));
  EXPECT_FALSE(d::parse_payload(""));
  // The byte FF never occurs in valid UTF-8, so the text is refused although its JSON structure is
  // complete.
  EXPECT_FALSE(d::parse_payload("{\"a\":\"\xFF\"}"));
  // parse_record joins parsing and decoding in one call, and a parse failure comes back through
  // the same error result.
  EXPECT_FALSE(d::parse_record<demo::Function>("[1,"));
  auto bad = d::parse_payload("{\"a\":");
  ASSERT_FALSE(bad);
  // The input has 5 characters, so column 6 is one past its end, where a value was expected. Only
  // the start of the message is compared, leaving the rest of the wording free.
  EXPECT_TRUE(bad.error().starts_with("parse error at line 1, column 6")) << bad.error();
  auto ok = d::parse_record<demo::Function>(R"({"name":"n","arguments":"a"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->arguments, "a");
}

TEST(DecodeArg, CommandArgumentErrors) {
  // A payload has two parts: the parsed JSON, and bytes that are left empty for an ordinary JSON
  // call.
  d::Payload p{
      d::parse_payload(R"({"msg":"hello","numResults":-1,"opt":null,"message":{"role":"u"}})").value(), {}};
  EXPECT_EQ(d::arg<std::string>(p, "jan_debug_log", "msg").value(), "hello");
  EXPECT_EQ(d::arg<std::string>(p, "jan_debug_log", "missing").error(),
            "invalid args `missing` for command `jan_debug_log`: command jan_debug_log missing required key "
            "missing");
  // The error of from_value is kept whole and gets a prefix with the argument and the command, so
  // the caller can tell which of several arguments was wrong.
  EXPECT_EQ(
      d::arg<std::uint32_t>(p, "jan_web_search", "numResults").error(),
      "invalid args `numResults` for command `jan_web_search`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(d::arg<demo::Message>(p, "c", "message").error(),
            "invalid args `message` for command `c`: missing field `content`");
  EXPECT_EQ(d::arg<std::optional<std::string>>(p, "c", "opt").value(), std::nullopt);
  // For an optional type a missing key is an empty value, while the same lookup with a plain
  // string is the "missing required key" error above.
  EXPECT_EQ(d::arg<std::optional<std::string>>(p, "c", "absent").value(), std::nullopt);
  EXPECT_EQ(d::arg<std::optional<std::string>>(p, "c", "msg").value(), "hello");

  // With bytes set, the lookup fails with its own message instead of calling the key missing,
  // since a bytes payload has no keys at all.
  d::Payload raw{platform::Value(), std::string("\x01\x02")};
  EXPECT_EQ(d::arg<std::string>(raw, "jan_debug_log", "msg").error(),
            "invalid args `msg` for command `jan_debug_log`: command jan_debug_log expected a value for key "
            "msg but "
            "the IPC call used a bytes payload");
  // A payload that is not an object has no named arguments.
  d::Payload list{platform::Value::array({1}), {}};
  EXPECT_EQ(d::arg<std::string>(list, "x", "k").error(),
            "invalid args `k` for command `x`: command x missing required key k");
}

// Members are checked in declared order, not in the order of the JSON, and the first failure ends
// the work. {"code":"x","size":-1} has two bad values, yet the report is about stdout, which comes
// first and is absent. An optional member may be left out but is still checked when present: 70000
// is above 65535 and fails.
TEST(DecodeArgs, AllArgumentsAsOneRecordFirstFailureWins) {
  // demo::Run's keys in order: stdout, code, size, ratio, port (optional).
  const std::vector<Case> cases = {
      {R"({"stdout":"a","code":1,"size":2,"ratio":0.5})", "ok"},
      {R"({"port":null,"ratio":0.5,"size":2,"code":1,"stdout":"a"})", "ok"},
      {R"({"code":"x","size":-1})",
       "invalid args `stdout` for command `c`: command c missing required key stdout"},
      {R"({"stdout":"a","code":"x","size":-1})",
       "invalid args `code` for command `c`: invalid type: string \"x\", expected i32"},
      {R"({"stdout":"a","code":1,"size":-1,"ratio":"r"})",
       "invalid args `size` for command `c`: invalid value: integer `-1`, expected u64"},
      {R"({"stdout":"a","code":1,"size":2,"ratio":1,"port":70000})",
       "invalid args `port` for command `c`: invalid value: integer `70000`, expected u16"},
      {R"({"out":"a","code":1,"size":2,"ratio":1})",
       "invalid args `stdout` for command `c`: command c missing required key stdout"},
  };
  for (const auto& c : cases) {
    d::Payload p{d::parse_payload(c.json).value(), {}};
    auto r = d::args<demo::Run>(p, "c");
    EXPECT_EQ(r ? "ok" : r.error(), c.expected) << c.json;
  }

  d::Payload p{d::parse_payload(R"({"stdout":"t","code":-3,"size":4,"ratio":2,"port":1})").value(), {}};
  auto r = d::args<demo::Run>(p, "c");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "t");
  EXPECT_EQ(r->code, -3);
  EXPECT_EQ(r->size, 4u);
  // The JSON holds the integer 2, which a double member accepts.
  EXPECT_EQ(r->ratio, 2.0);
  EXPECT_EQ(r->port, 1);

  // For bytes the error names stdout because it is the first member looked up.
  d::Payload raw{platform::Value(), std::string("\x01")};
  EXPECT_EQ(
      d::args<demo::Run>(raw, "c").error(),
      "invalid args `stdout` for command `c`: command c expected a value for key stdout but the IPC call "
      "used a bytes payload");
}

}  // namespace

namespace {

// For example, nested(2) gives [[1]]. The inner text is not checked, so a caller can place any
// JSON in the middle.
std::string nested(std::size_t levels, std::string_view inner = "1") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// Values of any depth are read and copied without recursion; repeated keys keep the first
// position and the last value, and a large member is not copied as its object grows.
TEST(DecodePayload, DeepValuesAndRepeatedKeys) {
  auto deep = d::parse_payload(R"({"a":)" + nested(100000) + R"(,"b":{"x":1,"y":2,"x":3,"y":4,"x":5}})");
  ASSERT_TRUE(deep) << deep.error();
  // Key x comes first and ends with 5, y follows and ends with 4: later values replace the earlier
  // ones in place.
  EXPECT_EQ(d::strip_markers((*deep)["b"]).dump(), R"({"x":5,"y":4})");
  // The marker is an ordinary member of the parsed object, holding the repeated keys. Each is
  // listed once, even x, which appears three times.
  EXPECT_EQ((*deep)["b"][std::string(d::kDuplicateMarker)].dump(), R"(["x","y"])");
  const platform::Value copy = d::strip_markers(*deep);
  // The walk down uses a pointer and a loop, so the test itself needs no stack per level. Both
  // trees are destroyed at the end of the test, which means that destruction has to cope with the
  // same depth.
  const platform::Value* at = &copy["a"];
  std::size_t depth = 0;
  while (at->is_array()) at = &(*at)[0], ++depth;
  EXPECT_EQ(depth, 100000u);
  EXPECT_EQ(*at, 1);
}

}  // namespace

namespace {

// A quoted text is cut at 256 bytes on a character boundary, "…" inside the quotes; the rest
// of the error keeps its shape.
TEST(DecodeDescribe, QuotesALongTextCut) {
  struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {std::string(256, 'a'), "\"" + std::string(256, 'a') + "\""},
      {std::string(257, 'a'), "\"" + std::string(256, 'a') + "\u2026\""},
      {std::string(255, 'a') + "\u00e9" + "tail", "\"" + std::string(255, 'a') + "\u2026\""},
      // Each quote is escaped: the cut counts the text's bytes, not the escapes.
      {std::string(50 * 1000 * 1000, '"'),
       [] {
         // The result is an opening quote, 256 escaped quotes (512 characters), the ellipsis and a
         // closing quote.
         std::string q = "\"";
         for (int i = 0; i < 256; ++i) q += "\\\"";
         return q + "\u2026\"";
       }()},
  };
  for (const auto& c : cases) {
    // Asking for a bool makes any string fail, which brings the quoted text into the error
    // message.
    auto r = d::from_value<bool>(platform::Value(c.text));
    ASSERT_FALSE(r);
    // Only the first 20 bytes go into the failure note, as one of the texts is 50 million bytes
    // long.
    EXPECT_EQ(r.error(), "invalid type: string " + c.quoted + ", expected a boolean") << c.text.substr(0, 20);
  }
}

}  // namespace
