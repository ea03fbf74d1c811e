// The page command: argument decoding in its order, then the turn through the channel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "fake_llama.hpp"
#include "jan_llm/state.hpp"
#include "lib/cmd_jan_llm_chat.hpp"
#include "support/support.hpp"

namespace {

using jan_llm_test::ChatScript;
using jan_llm_test::FakeLlamaServer;
using platform::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class Channels : public shell::ChannelFactory {
 public:
  // An id that was never registered yields nullptr instead of an exception. The channel_unknown
  // case depends on this: its payload asks for id 9 while Page registers 7.
  std::shared_ptr<platform::Channel> channel(std::uint64_t id) override {
    auto it = channels.find(id);
    return it == channels.end() ? nullptr : it->second;
  }
  std::map<std::uint64_t, std::shared_ptr<testing_support::RecordingChannel>> channels;
};

// Holds what outlives a single call. A test sets the port and context size on the state
// beforehand, and reads what was sent from the channel afterwards.
struct Page {
  std::shared_ptr<jan_llm::JanLLMState> state =
      std::make_shared<jan_llm::JanLLMState>("K0K1K2K3K4K5K6K7K8K9KaKbKcKdKeKf");
  std::shared_ptr<testing_support::RecordingChannel> channel =
      std::make_shared<testing_support::RecordingChannel>();
  std::shared_ptr<Channels> channels = std::make_shared<Channels>();

  // The 7 has to match the number in the "__CHANNEL__:7" strings of the payloads; change one and
  // the channel lookup no longer finds the recorder.
  Page() { channels->channels[7] = channel; }

  // Runs the command directly on a parsed payload, with a new registry around the same shared
  // state each time. The registry check is an EXPECT because a fatal ASSERT cannot be used in a
  // function that returns a value.
  shell::CommandResult call(std::string_view payload_json) {
    auto registry = std::make_shared<shell::StateRegistry>();
    EXPECT_TRUE(registry->manage(state).has_value());
    shell::Invocation inv;
    inv.command = "jan_stream_chat";
    inv.payload.json = Value::parse(payload_json);
    inv.channels = channels;
    inv.state = registry;
    return quorbin_lib::cmd_jan_stream_chat(inv);
  }
};

struct ArgCase {
  // Becomes the test name through the lambda at the end of the table, so it must be unique and use
  // just letters, digits and underscores.
  const char* what;
  const char* payload;
  const char* names;  // the argument the error must name
  const char* cause;  // part of the reader's text
};

class BadArguments : public ::testing::TestWithParam<ArgCase> {};

// Both the argument's name and the reader's text must appear in the error, so a failure blamed on
// the wrong argument is caught even if its wording fits.
TEST_P(BadArguments, FirstFailingArgumentRejectsBeforeAnythingRuns) {
  const auto& c = GetParam();
  Page page;
  page.state->server_port.set(1);  // nothing listens there; decoding must fail first
  auto r = page.call(c.payload);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), HasSubstr(c.names)) << r.error();
  EXPECT_THAT(r.error(), HasSubstr(c.cause)) << r.error();
  EXPECT_THAT(page.channel->messages(), IsEmpty());
}

constexpr const char* kMsgs = R"([{"role":"user","content":"hi"}])";

// The cases fix the order channel, messages, tools, temperature, maxTokens. Where order matters, a
// later argument is bad too: "hot" for temperature comes with maxTokens -1, and the error must
// name temperature. 4294967296 is 2^32, one past the largest u32.
INSTANTIATE_TEST_SUITE_P(
    Order, BadArguments,
    ::testing::Values(
        ArgCase{"channel_missing", R"({"messages":7,"tools":1})", "channel", "missing required key channel"},
        ArgCase{"channel_unknown", R"({"channel":"__CHANNEL__:9","messages":7})", "channel", "9"},
        ArgCase{"messages_before_tools",
                R"({"channel":"__CHANNEL__:7","messages":[{"role":"user"}],"tools":1})", "messages",
                "missing field `content`"},
        ArgCase{"messages_missing", R"({"channel":"__CHANNEL__:7"})", "messages",
                "missing required key messages"},
        ArgCase{"null_content",
                R"({"channel":"__CHANNEL__:7","messages":[{"role":"assistant","content":null}]})", "messages",
                "invalid type: null, expected a string"},
        ArgCase{
            "tools_before_temperature",
            R"({"channel":"__CHANNEL__:7","messages":[{"role":"user","content":"hi"}],"tools":[["function"]],"temperature":"hot"})",
            "tools", "invalid length 1, expected struct ToolSchema with 2 elements"},
        ArgCase{
            "temperature_before_max_tokens",
            R"({"channel":"__CHANNEL__:7","messages":[{"role":"user","content":"hi"}],"temperature":"hot","maxTokens":-1})",
            "temperature", "invalid type: string \"hot\", expected f32"},
        ArgCase{"max_tokens_negative",
                R"({"channel":"__CHANNEL__:7","messages":[{"role":"user","content":"hi"}],"maxTokens":-1})",
                "maxTokens", "invalid value: integer `-1`, expected u32"},
        ArgCase{
            "max_tokens_too_big",
            R"({"channel":"__CHANNEL__:7","messages":[{"role":"user","content":"hi"}],"maxTokens":4294967296})",
            "maxTokens", "expected u32"}),
    [](const auto& info) { return std::string(info.param.what); });

// The message is given as an array of field values rather than an object, and the null optionals
// must behave as if absent.
TEST(Command, NullOptionalsAndATurnThroughTheChannel) {
  ChatScript script;
  // The last text and the finish reason share one event, so the text must still come out as a
  // chunk before done. The [DONE] line adds no message of its own.
  script.pieces = {
      {"data: {\"choices\":[{\"delta\":{\"content\":\"Chào\"}}]}\n\n"},
      {"data: {\"choices\":[{\"delta\":{\"content\":\" bạn\"},\"finish_reason\":\"stop\"}]}\n\n"},
      {"data: [DONE]\n\n"}};
  FakeLlamaServer server(script);
  Page page;
  page.state->server_port.set(server.port());
  page.state->ctx_size.set(1000);
  auto r = page.call(
      R"({"channel":"__CHANNEL__:7","messages":[["user","hi",null,null]],"tools":null,"temperature":null,"maxTokens":null})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_THAT(page.channel->messages(),
              ElementsAre(R"({"event":"chunk","data":{"delta":"Chào"}})",
                          R"({"event":"chunk","data":{"delta":" bạn"}})",
                          R"({"event":"done","data":{"finish_reason":"stop","tool_calls":null}})"));
  // With maxTokens null, the limit is 488, which is 512 below the context size of 1000. The
  // temperature is 0.7 held as a float and then printed as a double. The null tools leave no key
  // in the body.
  EXPECT_EQ(
      server.chat_requests().at(0).body,
      R"({"max_tokens":488,"messages":[{"content":"hi","role":"user"}],"min_p":0.05,"repeat_penalty":1.05,)"
      R"("stream":true,"temperature":0.699999988079071,"top_k":40})");
}

TEST(Command, TemperatureIsTakenAsTheNearestFloatAndMaxTokensIsCapped) {
  ChatScript script;
  // No event carries a finish reason here, yet the done message is still expected to say "stop".
  script.pieces = {{"data: [DONE]\n\n"}};
  FakeLlamaServer server(script);
  Page page;
  page.state->server_port.set(server.port());
  page.state->ctx_size.set(4096);
  auto r = page.call(
      R"({"channel":"__CHANNEL__:7","messages":[{"role":"user","content":"hi"}],"tools":[],"temperature":0.1,"maxTokens":100000})");
  ASSERT_TRUE(r.has_value()) << r.error();
  // Copied, because chat_requests() returns a temporary vector. If no request arrived, at(0)
  // throws and the test fails.
  const auto body = server.chat_requests().at(0).body;
  // The requested 100000 is cut to 4096 - 512 = 3584.
  EXPECT_THAT(body, HasSubstr(R"("max_tokens":3584,)"));
  // Keys are sorted in the body, so "tools" would fall between these two; their being adjacent
  // shows that an empty list is left out.
  EXPECT_THAT(body, HasSubstr(R"("temperature":0.10000000149011612,"top_k":40})"));
  EXPECT_THAT(page.channel->messages(),
              ElementsAre(R"({"event":"done","data":{"finish_reason":"stop","tool_calls":null}})"));
}

// The arguments are valid, so decoding passes and the error comes from the state, whose port and
// context size were not set. It is returned to the caller and nothing goes to the channel.
TEST(Command, NoModelLoaded) {
  Page page;
  auto r = page.call(std::string(R"({"channel":"__CHANNEL__:7","messages":)") + kMsgs + "}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Chưa load model. Vui lòng chọn model trong Jan Mode.");
  EXPECT_THAT(page.channel->messages(), IsEmpty());
}

}  // namespace
