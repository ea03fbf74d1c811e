// Chat records: both accepted forms with the reader's texts, the request's sorted form,
// and the channel messages.
#include "jan_llm/payload.hpp"

#include <gtest/gtest.h>

#include "platform/decode.hpp"

namespace {

using jan_llm::ChatMessagePayload;
using jan_llm::ToolSchema;
using platform::Value;
namespace decode = platform::decode;

// Takes the same two steps for every record type: text to Value, then Value to record. The "parse:
// " prefix marks a failure of the first step, so broken JSON in a test cannot be mistaken for the
// record error it expects.
template <class T>
std::expected<T, std::string> read(std::string_view json) {
  auto v = decode::parse_payload(json);
  if (!v) return std::unexpected("parse: " + v.error());
  return decode::from_value<T>(*v);
}

// Compares messages by the JSON they produce for the request, which also shows which optional
// fields are left out.
std::string request_text(const ChatMessagePayload& m) {
  return platform::to_json_text(jan_llm::to_request_json(m));
}

// The what text is only a label for failures. The error must match the reader's message in full,
// including its backquotes.
struct BadRecord {
  const char* what;
  const char* json;
  const char* error;
};

class RejectedMessage : public ::testing::TestWithParam<BadRecord> {};

TEST_P(RejectedMessage, FailsWithTheReadersText) {
  auto r = read<ChatMessagePayload>(GetParam().json);
  // Must stop the test here, because calling error() on a result that holds a value is undefined
  // behaviour.
  ASSERT_FALSE(r.has_value()) << GetParam().what;
  EXPECT_EQ(r.error(), GetParam().error) << GetParam().what;
}

// The array form needs every element, even those that the object form may omit: three elements
// fail although the fourth may be null. Too few elements give a message with the record's name and
// its length, too many a general one. Errors inside a tool call come out without a path, so
// "missing field `type`" does not tell which call was meant.
INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedMessage,
    ::testing::Values(
        BadRecord{"no content", R"({"role":"user"})", "missing field `content`"},
        BadRecord{"null content", R"({"role":"assistant","content":null})",
                  "invalid type: null, expected a string"},
        BadRecord{"no role", R"({"content":"x"})", "missing field `role`"},
        BadRecord{"twice role", R"({"role":"user","role":"system","content":"x"})", "duplicate field `role`"},
        BadRecord{"three elements", R"(["user","hi",null])",
                  "invalid length 3, expected struct ChatMessagePayload with 4 elements"},
        BadRecord{"five elements", R"(["user","hi",null,null,1])",
                  "invalid length 5, expected fewer elements in array"},
        BadRecord{"not a record", "42", "invalid type: integer `42`, expected struct ChatMessagePayload"},
        BadRecord{"tool_calls not a list", R"({"role":"a","content":"","tool_calls":{}})",
                  "invalid type: map, expected a sequence"},
        BadRecord{"tool call without type",
                  R"({"role":"a","content":"","tool_calls":[{"id":"1","function":["f","{}"]}]})",
                  "missing field `type`"},
        BadRecord{"function of wrong type",
                  R"({"role":"a","content":"","tool_calls":[{"id":"1","type":"function","function":"f"}]})",
                  "invalid type: string \"f\", expected struct ToolFunctionPayload"},
        BadRecord{"function with one element",
                  R"({"role":"a","content":"","tool_calls":[["1","function",["f"]]]})",
                  "invalid length 1, expected struct ToolFunctionPayload with 2 elements"},
        BadRecord{"tool call not a record", R"({"role":"a","content":"","tool_calls":[5]})",
                  "invalid type: integer `5`, expected struct ToolCallPayload"},
        BadRecord{"tool call with two elements",
                  R"({"role":"a","content":"","tool_calls":[["1","function"]]})",
                  "invalid length 2, expected struct ToolCallPayload with 3 elements"},
        BadRecord{"tool call with four elements",
                  R"({"role":"a","content":"","tool_calls":[["1","function",["f","{}"],null]]})",
                  "invalid length 4, expected fewer elements in array"},
        BadRecord{"tool_call_id a number", R"({"role":"tool","content":"","tool_call_id":7})",
                  "invalid type: integer `7`, expected a string"}));

TEST(ChatMessage, ArrayFormIsWrittenLikeTheObjectForm) {
  // The array gives role, content, tool_calls and tool_call_id by position. The object form may
  // have its keys in another order, and the unknown key "name" is ignored without an error.
  auto from_array = read<ChatMessagePayload>(R"(["user","xin chào",null,null])");
  auto from_object = read<ChatMessagePayload>(R"({"content":"xin chào","role":"user","name":"extra"})");
  ASSERT_TRUE(from_array.has_value()) << from_array.error();
  ASSERT_TRUE(from_object.has_value()) << from_object.error();
  EXPECT_EQ(request_text(*from_array), R"({"content":"xin chào","role":"user"})");
  EXPECT_EQ(request_text(*from_object), request_text(*from_array));
}

TEST(ChatMessage, ToolCallsAbsentNullOrEmpty) {
  // The three inputs lead to two results. An absent list and a null one are both left out of the
  // request, while an empty list is kept and written as [], so the record has to tell no list from
  // an empty one.
  auto missing = read<ChatMessagePayload>(R"({"role":"assistant","content":""})");
  auto null =
      read<ChatMessagePayload>(R"({"role":"assistant","content":"","tool_calls":null,"tool_call_id":null})");
  auto empty = read<ChatMessagePayload>(R"({"role":"assistant","content":"","tool_calls":[]})");
  // Tests that all three hold a value, which the dereferences below depend on.
  ASSERT_TRUE(missing && null && empty);
  EXPECT_EQ(request_text(*missing), R"({"content":"","role":"assistant"})");
  EXPECT_EQ(request_text(*null), R"({"content":"","role":"assistant"})");
  EXPECT_EQ(request_text(*empty), R"({"content":"","role":"assistant","tool_calls":[]})");
}

TEST(ChatMessage, ToolCallsInEitherFormAreWrittenSorted) {
  // The first call is an object with its keys out of order, the second an array of id, type and
  // function, whose function is an array again. Both are written as objects with sorted keys, and
  // the calls themselves keep their order.
  auto m = read<ChatMessagePayload>(
      R"({"tool_call_id":"c0","tool_calls":[{"function":{"arguments":"{\"q\":1}","name":"search"},"type":"function","id":"c1"},)"
      R"(["c2","function",["open","{}"]]],"content":"","role":"assistant"})");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(request_text(*m),
            R"({"content":"","role":"assistant","tool_call_id":"c0","tool_calls":[)"
            R"({"function":{"arguments":"{\"q\":1}","name":"search"},"id":"c1","type":"function"},)"
            R"({"function":{"arguments":"{}","name":"open"},"id":"c2","type":"function"}]})");
}

TEST(ToolSchemaRecord, ParametersReachTheServerSortedAndUnchanged) {
  // Sorting reaches every level, even the object inside the array: z before a becomes a before z,
  // and y before b becomes b before y. Array elements stay in place, the integer 3 does not turn
  // into 3.0, and the null member is not dropped.
  auto t = read<ToolSchema>(
      R"({"type":"function","function":{"name":"f","description":"d",)"
      R"("parameters":{"type":"object","properties":{"z":{"type":"string"},"a":[3,1.5,{"y":null,"b":true}]}}}})");
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ(
      platform::to_json_text(jan_llm::to_request_json(*t)),
      R"({"function":{"description":"d","name":"f","parameters":{"properties":)"
      R"({"a":[3,1.5,{"b":true,"y":null}],"z":{"type":"string"}},"type":"object"}},"type":"function"})");
}

TEST(ToolSchemaRecord, AcceptsNullParametersAndArrayForms) {
  // Parameters may be null but not absent. The null is passed on to the request as it is, unlike a
  // message's null tool_calls, which disappear.
  auto t = read<ToolSchema>(R"(["function",["now","Current time",null]])");
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ(
      platform::to_json_text(jan_llm::to_request_json(*t)),
      R"({"function":{"description":"Current time","name":"now","parameters":null},"type":"function"})");
}

TEST(ToolSchemaRecord, RejectsWithTheReadersText) {
  // The first case is the counterpart of the null parameters accepted above: an object without
  // that key fails. In the array form the same gap is reported as a wrong length, 2 where 3 are
  // needed, and no field is named.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"function","function":{"name":"f","description":"d"}})", "missing field `parameters`"},
      {R"({"type":"function"})", "missing field `function`"},
      {R"(["function"])", "invalid length 1, expected struct ToolSchema with 2 elements"},
      {R"(["function",["f","d"]])", "invalid length 2, expected struct ToolFunctionSchema with 3 elements"},
      {R"({"type":"function","function":true})",
       "invalid type: boolean `true`, expected struct ToolFunctionSchema"},
      {R"("tool")", "invalid type: string \"tool\", expected struct ToolSchema"},
  };
  for (const auto& [json, error] : cases) {
    auto r = read<ToolSchema>(json);
    // Stops before error() is called on a result that might hold a record.
    ASSERT_FALSE(r.has_value()) << json;
    EXPECT_EQ(r.error(), error) << json;
  }
}

TEST(StreamEvent, ChannelMessagesKeepEventThenDataAndDeclaredFieldOrder) {
  using namespace jan_llm;
  // The quotes and the line feed in the text must be escaped, while the Vietnamese letters go out
  // as plain UTF-8.
  EXPECT_EQ(to_channel_text(StreamChunk{"Xin chào \"bạn\"\n"}),
            R"({"event":"chunk","data":{"delta":"Xin chào \"bạn\"\n"}})");
  // A missing list is written as null here and the key stays, whereas a request message leaves its
  // absent tool_calls out.
  EXPECT_EQ(to_channel_text(StreamDone{"stop", std::nullopt}),
            R"({"event":"done","data":{"finish_reason":"stop","tool_calls":null}})");
  EXPECT_EQ(to_channel_text(StreamError{"llama-server error 500 Internal Server Error: x"}),
            R"({"event":"error","data":{"error":"llama-server error 500 Internal Server Error: x"}})");

  // The keys are set as type, id, function so that the expected text can show the sorting. The
  // message around the call keeps its declared order, so both orders meet in one text.
  platform::SortedJson call = platform::SortedJson::object();
  call["type"] = "function";
  call["id"] = "call_1";
  call["function"]["name"] = "get_weather";
  // The arguments are JSON kept as a string, so their quotes come out escaped in the message
  // instead of forming a nested object.
  call["function"]["arguments"] = R"({"city":"Huế"})";
  EXPECT_EQ(
      to_channel_text(StreamDone{"tool_calls", std::vector{call}}),
      R"({"event":"done","data":{"finish_reason":"tool_calls","tool_calls":[)"
      R"({"function":{"arguments":"{\"city\":\"Huế\"}","name":"get_weather"},"id":"call_1","type":"function"}]}})");
}

}  // namespace
