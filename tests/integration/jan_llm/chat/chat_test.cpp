// jan_stream_chat against scripted llama-server stand-ins on 127.0.0.1.
#include "jan_llm/chat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "fake_llama.hpp"
#include "jan_llm/server.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace {

using namespace jan_llm_test;
using jan_llm::ChatLimits;
using jan_llm::ChatMessagePayload;
using jan_llm::JanLLMState;
using platform::Value;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing_support::LogCapture;
using testing_support::RecordingChannel;

// The key and the user's text are distinctive strings, so that the first test can search the log
// for them and for the system prompt: none of the three may be written there.
constexpr const char* kKey = "Zq8Lw2Rt5Yu1Io4Pa7Sd0Fg3Hj6Kl9Xc";
constexpr const char* kSecretText = "mật khẩu 4242";

// The helpers build the exact JSON text that the channel should receive. The tests compare text,
// so the order of "event" and "data" matters too.
std::string chunk_msg(std::string_view delta) {
  return platform::to_json_text(Value{{"event", "chunk"}, {"data", Value{{"delta", delta}}}});
}
// A turn without tool calls still carries the key tool_calls, with null as its value.
std::string done_msg(std::string_view finish) {
  return platform::to_json_text(
      Value{{"event", "done"}, {"data", Value{{"finish_reason", finish}, {"tool_calls", nullptr}}}});
}
std::string error_msg(std::string_view text) {
  return platform::to_json_text(Value{{"event", "error"}, {"data", Value{{"error", text}}}});
}
// One server-sent event: a "data: " line with a single choice, closed by a blank line. `extra`
// goes between the JSON and the line feeds.
std::string content_line(std::string_view content, std::string_view extra = "") {
  return "data: " +
         platform::to_json_text(
             Value{{"choices", Value::array({Value{{"delta", Value{{"content", content}}}}})}}) +
         std::string(extra) + "\n\n";
}

// What one turn needs: the server state, the channel that records the messages, the captured log
// and the time limits. Tests change `state` and `limits` before calling run(), which reads them at
// that moment.
struct Chat {
  std::shared_ptr<JanLLMState> state = std::make_shared<JanLLMState>(kKey);
  RecordingChannel channel;
  LogCapture logs;
  ChatLimits limits;

  // An empty port means that no server is running, while the model path is set regardless. A test
  // can therefore tell a missing port from a missing model.
  explicit Chat(std::optional<std::uint16_t> port, bool cpu_only = false, std::uint32_t ctx = 4096) {
    state->server_port.set(port);
    state->model_id.set(std::string("/models/qwen3-1.7b.gguf"));
    state->cpu_only.set(cpu_only);
    state->ctx_size.set(ctx);
  }

  // Sends the same two messages in each call, a system prompt and the user's text, and returns
  // when the turn is over. By then `channel` holds what the page would have received.
  std::expected<Value, std::string> run(std::optional<std::vector<jan_llm::ToolSchema>> tools = std::nullopt,
                                        std::optional<float> temperature = std::nullopt,
                                        std::optional<std::uint32_t> max_tokens = std::nullopt) {
    std::vector<ChatMessagePayload> messages{{"system", "Trả lời ngắn.", std::nullopt, std::nullopt},
                                             {"user", kSecretText, std::nullopt, std::nullopt}};
    return jan_llm::jan_stream_chat(*state, channel, messages, tools, temperature, max_tokens, limits);
  }

  // Keeps the lines of one log target, so that what other modules or libraries log cannot disturb
  // tests that compare the whole list.
  std::vector<std::string> chat_log() const {
    std::vector<std::string> out;
    for (const auto& l : logs.lines()) {
      if (l.target == "quorbin_ai_lib::jan_llm") out.push_back(l.message);
    }
    return out;
  }
  // Level, target and full text must all agree in one line; a right message at a wrong level does
  // not count.
  bool logged(platform::log::Level level, const std::string& message) const {
    for (const auto& l : logs.lines()) {
      if (l.level == level && l.target == "quorbin_ai_lib::jan_llm" && l.message == message) return true;
    }
    return false;
  }
};

// regex_match has to cover the whole line. It serves the lines that contain measured milliseconds,
// and the literal brackets and parentheses in the patterns need escaping.
MATCHER_P(Matches, pattern, "") { return std::regex_match(arg, std::regex(pattern)); }

TEST(StreamChat, StreamsPiecesInOrderAndSendsTheExactRequest) {
  ChatScript script;
  // A long answer in small pieces, a line split across pieces, the end marker with "\r".
  std::string all;
  std::vector<std::string> words;
  for (int i = 0; i < 40; ++i) words.push_back(" từ" + std::to_string(i));
  for (const auto& w : words) all += content_line(w);
  // Pieces of seven bytes cut through the "data: " prefix, the JSON and multi-byte letters. A
  // pause before every tenth piece makes the client read in several steps instead of getting all
  // at once.
  for (std::size_t i = 0; i < all.size(); i += 7)
    script.pieces.push_back({all.substr(i, 7), i % 70 == 0 ? 2 : 0});
  script.pieces.push_back({"data: [DONE]\r\n\r\n"});
  // The marker ends the turn, so this text must appear neither in the channel nor in the chunk
  // count.
  script.pieces.push_back({content_line("after the end")});
  FakeLlamaServer server(script);
  Chat chat(server.port());

  // Far more tokens are asked for than the context of 4096 holds. The request below carries 3584,
  // which leaves 512 for the prompt.
  auto r = chat.run(std::nullopt, std::nullopt, 100000);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->is_null());

  std::vector<std::string> expected;
  for (const auto& w : words) expected.push_back(chunk_msg(w));
  expected.push_back(done_msg("stop"));
  EXPECT_THAT(chat.channel.messages(), ElementsAreArray(expected));

  auto requests = server.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].authorization, std::string("Bearer ") + kKey);
  EXPECT_EQ(requests[0].content_type, "application/json");
  // The body is compared as text, so key order and number format count. No temperature was given:
  // the default 0.7 is a float, and widened to double it prints as 0.699999988079071.
  EXPECT_EQ(requests[0].body,
            std::string(R"({"max_tokens":3584,"messages":[{"content":"Trả lời ngắn.","role":"system"},)") +
                R"({"content":")" + kSecretText +
                R"(","role":"user"}],"min_p":0.05,"repeat_penalty":1.05,"stream":true,)"
                R"("temperature":0.699999988079071,"top_k":40})");
  // One health request comes before the chat request; it is counted apart from chat_requests().
  EXPECT_EQ(server.health_requests(), 1);

  const std::string port = std::to_string(server.port());
  // The complete log of a good turn, in order. The chunk count is 40, one per word, although the
  // bytes arrived in many more pieces.
  EXPECT_THAT(
      chat.chat_log(),
      ElementsAre("[Jan] 🚀 jan_stream_chat START — msgs=2",
                  "[Jan] 🔌 Using port=" + port + " cpu_only=false ctx=4096 max_tokens=3584",
                  Matches("\\[Jan\\] 📤 Sending request to llama-server:" + port + "  \\([0-9]+ms\\)"),
                  Matches("\\[Jan\\] 📥 HTTP status=200 OK \\([0-9]+ms\\)"),
                  Matches("\\[Jan\\] ⚡ First token at [0-9]+ms"), "[Jan] SSE [DONE] received",
                  Matches("\\[Jan\\] ✅ Done — chunks=40 finish=stop total=[0-9]+ms tool_calls_count=0")));
  for (const auto& l : chat.logs.lines()) {
    EXPECT_THAT(l.message, ::testing::Not(HasSubstr(kKey)));
    EXPECT_THAT(l.message, ::testing::Not(HasSubstr(kSecretText)));
    EXPECT_THAT(l.message, ::testing::Not(HasSubstr("Trả lời ngắn.")));
  }
}

TEST(StreamChat, ALongConversationReachesTheServerWhole) {
  ChatScript script;
  script.pieces = {{content_line("ok")}, {"data: [DONE]\n\n"}};
  FakeLlamaServer server(script);
  Chat chat(server.port());
  std::string long_text;
  while (long_text.size() < 200'000) long_text += "Đoạn văn dài để kiểm tra thân yêu cầu lớn. ";
  // One message of more than 200,000 bytes. The body is parsed again on the server's side, so text
  // lost or cut on the way would show in the comparison.
  std::vector<ChatMessagePayload> messages{{"user", long_text, std::nullopt, std::nullopt}};
  auto r = jan_llm::jan_stream_chat(*chat.state, chat.channel, messages, std::nullopt, std::nullopt,
                                    std::nullopt, chat.limits);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_THAT(chat.channel.messages(), ElementsAre(chunk_msg("ok"), done_msg("stop")));
  const auto body = Value::parse(server.chat_requests().at(0).body);
  EXPECT_EQ(body["messages"][0]["content"], long_text);
}

TEST(StreamChat, ACharacterSplitBetweenTwoPiecesArrivesWhole) {
  const std::string line = content_line("Hà Nội");
  // "ộ" takes the three bytes E1 BB 99, and the cut falls before the third. The search relies on
  // the JSON writer leaving letters unescaped.
  const auto cut = line.find("\xE1\xBB\x99") + 2;  // inside "ộ"
  ChatScript script;
  // The pause lets the first piece be read on its own. Decoding each piece separately would damage
  // the letter, so bytes have to be held until their line is complete. The marker takes effect at
  // its first line feed; no blank line follows it.
  script.pieces = {{line.substr(0, cut)}, {line.substr(cut), 30}, {"data: [DONE]\n"}};
  FakeLlamaServer server(script);
  Chat chat(server.port());
  ASSERT_TRUE(chat.run().has_value());
  EXPECT_THAT(chat.channel.messages(), ElementsAre(chunk_msg("Hà Nội"), done_msg("stop")));
}

TEST(StreamChat, SkipsLinesThatAreNotDataChunksAndEndsWithoutTheMarker) {
  ChatScript script;
  // Skipped in turn: a comment and an event line, "data:" without the blank after it, and JSON
  // that does not parse. The last piece has no line feed, so it never becomes a line and its text
  // is dropped. The stream then closes without the marker, which still ends the turn with "stop".
  script.pieces = {{": ping\n\nevent: message\n"},
                   {"data:{\"choices\":[{\"delta\":{\"content\":\"no blank\"}}]}\n\n"},
                   {"data: {\"choices\": [oops\n\n"},
                   {content_line("kept", "")},
                   {"data: {\"choices\":[{\"delta\":{\"content\":\"tail without line feed\"}}]}"}};
  FakeLlamaServer server(script);
  Chat chat(server.port());
  auto r = chat.run();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_THAT(chat.channel.messages(), ElementsAre(chunk_msg("kept"), done_msg("stop")));
  // The skipped lines are not counted as chunks.
  EXPECT_THAT(chat.chat_log().back(), HasSubstr("chunks=1 finish=stop"));
}

TEST(StreamChat, TwoChoicesAndTheLastFinishReason) {
  ChatScript script;
  // Each choice with content gives a message of its own, in the order of the array. A null finish
  // reason changes nothing, while "length" replaces the default "stop" and is reported at the end.
  script.pieces = {{"data: {\"choices\":[{\"delta\":{\"content\":\"A\"},\"finish_reason\":null},"
                    "{\"delta\":{\"content\":\"B\"},\"finish_reason\":\"length\"}]}\n\n"},
                   {"data: [DONE]\n\n"}};
  FakeLlamaServer server(script);
  Chat chat(server.port());
  ASSERT_TRUE(chat.run().has_value());
  EXPECT_THAT(chat.channel.messages(), ElementsAre(chunk_msg("A"), chunk_msg("B"), done_msg("length")));
}

TEST(StreamChat, ToolCallFragmentsEndTheTurnWithToolCalls) {
  // Wraps one fragment of a tool call in a complete event, so that the table below shows just the
  // fragments.
  auto frag = [](std::string_view fragment) {
    return std::string("data: {\"choices\":[{\"delta\":{\"tool_calls\":[") + std::string(fragment) +
           "]}}]}\n\n";
  };
  ChatScript script;
  // The index decides the place, not the order of arrival. Call 0 joins `{"city":` and `"Huế"}`.
  // Its later fragment with an empty id and name clears the id "c0" but leaves get_weather in
  // place. Index 1 never arrives and is filled with a blank call, so the reply holds three.
  script.pieces = {
      {content_line("Để tôi xem.")},
      {frag(
          R"({"index":2,"id":"c2","type":"function","function":{"name":"read_file","arguments":"{\"path\":"}})")},
      {frag(
          R"({"index":0,"id":"c0","type":"function","function":{"name":"get_weather","arguments":"{\"city\":"}})")},
      {frag(R"({"index":0,"function":{"arguments":"\"Huế\"}"}})"), 5},
      {frag(R"({"index":0,"id":"","function":{"name":""}})")},
      {frag(R"({"index":2,"function":{"arguments":"\"a.txt\"}"}})")},
      {"data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"},
      {"data: [DONE]\n\n"}};
  FakeLlamaServer server(script);
  Chat chat(server.port());
  std::vector<jan_llm::ToolSchema> tools{
      {"function", {"get_weather", "Thời tiết", Value{{"type", "object"}, {"properties", Value::object()}}}}};
  // 0.5 is exact as a float, so unlike the default temperature it appears in the body as written.
  ASSERT_TRUE(chat.run(tools, 0.5f).has_value());
  // The server finished with "stop", yet the page is told "tool_calls" because calls were
  // collected. The log line checked further down still carries the server's own reason.
  EXPECT_THAT(
      chat.channel.messages(),
      ElementsAre(
          chunk_msg("Để tôi xem."),
          R"({"event":"done","data":{"finish_reason":"tool_calls","tool_calls":[)"
          R"({"function":{"arguments":"{\"city\":\"Huế\"}","name":"get_weather"},"id":"","type":"function"},)"
          R"({"function":{"arguments":"","name":""},"id":"","type":"function"},)"
          R"({"function":{"arguments":"{\"path\":\"a.txt\"}","name":"read_file"},"id":"c2","type":"function"}]}})"));
  // Passing tools also adds the choice "auto" to the request.
  const auto body = server.chat_requests().at(0).body;
  EXPECT_THAT(body,
              HasSubstr(R"("temperature":0.5,"tool_choice":"auto","tools":[{"function":{"description":)"));
  auto log = chat.chat_log();
  // The next two checks index from the end of the log, so a log that is too short has to stop the
  // test here.
  ASSERT_GE(log.size(), 2u);
  // Seven chunks: one with content, five fragments and the one that brings just the finish reason.
  // The three calls include the blank one at index 1.
  EXPECT_THAT(log[log.size() - 2],
              Matches("\\[Jan\\] ✅ Done — chunks=7 finish=stop total=[0-9]+ms tool_calls_count=3"));
  // Although three calls were collected, the line after the summary previews the first one and the
  // log ends there.
  EXPECT_EQ(log.back(), R"([Jan] 🔧 tool[0]: name="get_weather" args_preview="{\"city\":\"Huế\"}")");
}

TEST(StreamChat, ToolArgumentsPreviewIsCutAt120Characters) {
  // The arguments are 9 + 200 + 2 = 211 characters long. "ư" takes two bytes, so a cut counted in
  // bytes would end earlier than one counted in characters.
  std::string args = "{\"text\":\"";
  for (int i = 0; i < 200; ++i) args += "ư";
  args += "\"}";
  ChatScript script;
  script.pieces = {
      {"data: " +
       platform::to_json_text(Value{
           {"choices",
            Value::array({Value{
                {"delta", Value{{"tool_calls",
                                 Value::array({Value{
                                     {"index", 0},
                                     {"function", Value{{"name", "note"}, {"arguments", args}}}}})}}}}})}}) +
       "\n\n"}};
  FakeLlamaServer server(script);
  Chat chat(server.port());
  ASSERT_TRUE(chat.run().has_value());
  std::string preview = "{\\\"text\\\":\\\"";
  // The opening `{"text":"` is 9 characters, which leaves 111 of the 120 for the letters. The
  // backslashes before the quotes are added after the cut and do not count.
  for (int i = 0; i < 111; ++i) preview += "ư";
  EXPECT_EQ(chat.chat_log().back(), "[Jan] 🔧 tool[0]: name=\"note\" args_preview=\"" + preview + "\"");
}

TEST(StreamChat, ConnectionDroppedBeforeTheFirstChunkIsAnError) {
  ChatScript script;
  // Bytes do arrive, but a comment line is no chunk. With a count of 0 the broken connection is an
  // error; what decides is the number of chunks, not whether anything was received.
  script.pieces = {{": warming up\n\n"}};
  script.end = ChatScript::End::Drop;
  FakeLlamaServer server(script);
  Chat chat(server.port());
  auto r = chat.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("Stream read error: "));
  // The same text goes to the page as a message and to the caller as the result.
  EXPECT_THAT(chat.channel.messages(), ElementsAre(error_msg(r.error())));
  EXPECT_TRUE(chat.logged(platform::log::Level::Warn, "[Jan] ⚠️ " + r.error() + " (chunks_so_far=0)"));
}

TEST(StreamChat, ConnectionDroppedAfterAChunkIsANormalEnd) {
  ChatScript script;
  // Two chunks are complete before the break, so the answer is kept and the turn ends with "stop"
  // instead of an error. The read error is still logged, with the count of 2.
  script.pieces = {{content_line("Một phần")}, {content_line("câu trả lời"), 10}};
  script.end = ChatScript::End::Drop;
  FakeLlamaServer server(script);
  Chat chat(server.port());
  auto r = chat.run();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_THAT(chat.channel.messages(),
              ElementsAre(chunk_msg("Một phần"), chunk_msg("câu trả lời"), done_msg("stop")));
  auto log = chat.chat_log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& m) {
    return m.starts_with("[Jan] ⚠️ Stream read error: ") && m.ends_with(" (chunks_so_far=2)");
  }));
  EXPECT_TRUE(
      chat.logged(platform::log::Level::Warn, "[Jan] Treating premature stream end as Done (ctx limit?)"));
}

TEST(StreamChat, AnErrorBodyThatBreaksOffIsTakenAsEmpty) {
  // The server passes the health check, answers the chat with status 500 and breaks off during the
  // body. The error then ends after the colon: the part of the body that did arrive is not quoted.
  GoneAfterHealth server(GoneAfterHealth::Then::BrokenErrorBody);
  Chat chat(server.port());
  auto r = chat.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "llama-server error 500 Internal Server Error: ");
  EXPECT_THAT(chat.channel.messages(), ElementsAre(error_msg(r.error())));
  EXPECT_TRUE(chat.logged(platform::log::Level::Error, "[Jan] ❌ " + r.error()));
}

TEST(StreamChat, StatusOutside2xxCarriesTheBody) {
  ChatScript script;
  // Any text from the server is quoted whole behind the status and its reason phrase, letters
  // outside ASCII included.
  script.status = 500;
  script.body = "model exploded: n_ctx quá nhỏ";
  FakeLlamaServer server(script);
  Chat chat(server.port());
  auto r = chat.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "llama-server error 500 Internal Server Error: model exploded: n_ctx quá nhỏ");
  EXPECT_THAT(chat.channel.messages(), ElementsAre(error_msg(r.error())));
  EXPECT_TRUE(chat.logged(platform::log::Level::Error, "[Jan] ❌ " + r.error()));
  EXPECT_THAT(
      chat.chat_log(),
      ::testing::Contains(Matches("\\[Jan\\] 📥 HTTP status=500 Internal Server Error \\([0-9]+ms\\)")));
}

// `what` becomes part of the test's name, where GoogleTest allows letters, digits and underscores.
// `then` says how the server fails once the health check has passed.
struct NoResponseCase {
  const char* what;
  GoneAfterHealth::Then then;
  bool cpu_only;
  bool with_log;
};

class NoResponse : public ::testing::TestWithParam<NoResponseCase> {};

TEST_P(NoResponse, RequestFailureTextWithHintAndErrorLog) {
  const auto& c = GetParam();
  // The health check succeeds, so the failure belongs to the chat request itself and takes a
  // different path from that of a server found dead beforehand.
  GoneAfterHealth server(c.then);
  Chat chat(server.port(), c.cpu_only);
  if (c.with_log) {
    const auto log = testing_support::sandbox() / "tmp" / "llama-server-stderr.log";
    // Five lines, of which the last four are quoted: "load 1" falls away, the carriage return
    // after "load 2" is removed, and the rest is joined with " | ".
    testing_support::write_file(log, "load 1\nload 2\r\nggml: out of memory\nkv cache\nabort\n");
    chat.state->stderr_log_path.set(log.string());
  }
  auto r = chat.run();
  ASSERT_FALSE(r.has_value());
  const std::string& text = r.error();
  EXPECT_THAT(text, StartsWith("llama-server request failed: "));
  const std::string hint =
      " [CPU-only mode: prefill trên Intel CPU rất chậm — hãy dùng model nhỏ hơn (1.7B/2B) hoặc máy Apple "
      "Silicon]";
  // The text ends in two spaces with or without a log, so the expectation without a log is not
  // empty.
  const std::string tail = c.with_log ? " | Stderr: load 2 | ggml: out of memory | kv cache | abort  " : "  ";
  // The order is fixed: the description of the failure, the hint for CPU-only mode, then the log's
  // tail.
  EXPECT_TRUE(text.ends_with((c.cpu_only ? hint : std::string()) + tail)) << text;
  EXPECT_EQ(text.find(" [CPU-only") != std::string::npos, c.cpu_only) << text;
  EXPECT_EQ(text.find("Stderr") != std::string::npos, c.with_log) << text;
  // The HTTP client's own wording may change between versions, so it is not compared. The length
  // just proves that something stands between the prefix and the known ending.
  EXPECT_GT(text.size(), std::string("llama-server request failed: ").size() +
                             (c.cpu_only ? hint.size() : 0) + tail.size())
      << "the client's description is missing: " << text;
  EXPECT_THAT(chat.channel.messages(), ElementsAre(error_msg(text)));
  EXPECT_TRUE(chat.logged(platform::log::Level::Error, "[Jan] ❌ HTTP error: " + text));
  // Comparing with `cpu_only` checks both sides: the warning must be logged in that mode and must
  // be absent otherwise.
  EXPECT_EQ(
      chat.logged(
          platform::log::Level::Warn,
          "[Jan] ⚠️  CPU-only mode — inference is slow (~1-2 tok/s). Long prompts may take several "
          "minutes."),
      c.cpu_only);
  // A failed health check clears the port, but a failed request keeps it, so the next turn may try
  // the same server.
  EXPECT_EQ(chat.state->server_port.get(), server.port()) << "a failed request is not a lost server";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoResponse,
    ::testing::Values(NoResponseCase{"refused_with_log", GoneAfterHealth::Then::Refuse, false, true},
                      NoResponseCase{"refused_cpu_only_with_log", GoneAfterHealth::Then::Refuse, true, true},
                      NoResponseCase{"closed_without_response_no_log",
                                     GoneAfterHealth::Then::CloseWithoutResponse, false, false},
                      NoResponseCase{"closed_cpu_only_no_log", GoneAfterHealth::Then::CloseWithoutResponse,
                                     true, false}),
    [](const auto& info) { return std::string(info.param.what); });

// The error log's name is fixed in a shared folder: what was planted there after the load
// is never quoted into the reply (a FIFO would also hold the turn up).
class PlantedErrorLog : public ::testing::TestWithParam<testing_support::Planted> {};

TEST_P(PlantedErrorLog, IsNotQuoted) {
  GoneAfterHealth server(GoneAfterHealth::Then::Refuse);
  Chat chat(server.port());
  const auto log = testing_support::make_dir("planted") / "llama-server-stderr.log";
  const auto victim = testing_support::sandbox() / "victim";
  // Some kinds of planted entry can be made by root alone; for those the test is skipped, not
  // failed.
  if (!testing_support::plant(GetParam(), log, victim)) GTEST_SKIP() << "needs root";
  chat.state->stderr_log_path.set(log.string());
  // A default expected holds a value. If the turn never assigned its result, the check for an
  // error below would fail instead of passing by accident.
  std::expected<Value, std::string> r;
  // The turn runs under a time limit, because opening a FIFO for reading without a writer would
  // block it for good.
  ASSERT_TRUE(testing_support::returns_in_time([&] { r = chat.run(); }, log)) << "the turn waited on the log";
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("llama-server request failed: "));
  EXPECT_EQ(r.error().find("Stderr"), std::string::npos) << r.error();
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedErrorLog, ::testing::ValuesIn(testing_support::kEveryPlanted),
                         [](const auto& info) { return testing_support::planted_name(info.param); });

TEST(StreamChat, FailedHealthCheckMarksTheServerLost) {
  ChatScript script;
  script.pieces = {{content_line("never")}};
  // The health check answers 503, so the chat script must never be used; the empty list of chat
  // requests below confirms it.
  FakeLlamaServer server(script, 503);
  Chat chat(server.port(), true, 2048);
  chat.state->stderr_log_path.set(std::string("/tmp/x.log"));
  auto r = chat.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "llama-server không còn hoạt động. Vui lòng load lại model.");
  EXPECT_THAT(chat.channel.messages(), ElementsAre(error_msg(r.error())));
  EXPECT_TRUE(server.chat_requests().empty());
  // Port and model are cleared, so the state reads as nothing loaded. The mode, the context size
  // and the log path stay as they were.
  EXPECT_EQ(chat.state->server_port.get(), std::nullopt);
  EXPECT_EQ(chat.state->model_id.get(), std::nullopt);
  EXPECT_TRUE(chat.state->cpu_only.get());
  EXPECT_EQ(chat.state->ctx_size.get(), 2048u);
  EXPECT_EQ(chat.state->stderr_log_path.get(), "/tmp/x.log");
  EXPECT_TRUE(chat.logged(platform::log::Level::Error, "[Jan] ❌ Health check failed before chat — port " +
                                                           std::to_string(server.port()) + " dead"));
}

// A loopback port that nothing listens on.
std::uint16_t closed_port() { return static_cast<std::uint16_t>(testing_support::unused_loopback_port()); }

// `health` gives the status, the delay of the headers in milliseconds and whether the body stays
// open. With `listening` false the turn is sent to a closed port instead.
struct HealthCase {
  const char* what;
  HealthScript health;
  bool listening;
  bool alive;
};

class HealthCheck : public ::testing::TestWithParam<HealthCase> {};

TEST_P(HealthCheck, OnlyA2xxHeadInTimeCountsAsAlive) {
  const auto& c = GetParam();
  ChatScript script;
  script.pieces = {{content_line("ok")}, {"data: [DONE]\n\n"}};
  FakeLlamaServer server(script, c.health);
  // The server is started even for the refused case, so that its counters can be asked below in
  // all cases.
  const std::uint16_t port = c.listening ? server.port() : closed_port();
  Chat chat(port);
  // Short enough to give up on headers that come after 3000 ms. The body that never ends still
  // passes, since the head alone is awaited.
  chat.limits.health_timeout = std::chrono::milliseconds(300);
  auto r = chat.run();
  // The status is read after the turn, so it shows what the health check did to the shared state.
  const auto status = jan_llm::jan_get_status(*chat.state);
  if (c.alive) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_THAT(chat.channel.messages(), ElementsAre(chunk_msg("ok"), done_msg("stop")));
    EXPECT_TRUE(status.loaded);
    EXPECT_EQ(status.port, port);
  } else {
    const std::string lost = "llama-server không còn hoạt động. Vui lòng load lại model.";
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), lost);
    EXPECT_THAT(chat.channel.messages(), ElementsAre(error_msg(lost)));
    EXPECT_TRUE(server.chat_requests().empty());
    EXPECT_FALSE(status.loaded);
    EXPECT_EQ(status.model_id, std::nullopt);
    EXPECT_EQ(status.port, std::nullopt);
    EXPECT_TRUE(chat.logged(platform::log::Level::Error, "[Jan] ❌ Health check failed before chat — port " +
                                                             std::to_string(port) + " dead"));
  }
  EXPECT_EQ(server.health_requests_with_key(), 0) << "the health check carries no key";
}

// A redirect counts as dead, as do 404 and 503: something answers on the port, but not a server
// that is ready.
INSTANTIATE_TEST_SUITE_P(Cases, HealthCheck,
                         ::testing::Values(HealthCase{"ok", {200}, true, true},
                                           HealthCase{"no_content", {204}, true, true},
                                           HealthCase{"body_never_ends", {200, 0, true}, true, true},
                                           HealthCase{"loading", {503}, true, false},
                                           HealthCase{"not_found", {404}, true, false},
                                           HealthCase{"redirect", {302}, true, false},
                                           HealthCase{"late_headers", {200, 3000}, true, false},
                                           HealthCase{"refused", {200}, false, false}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(StreamChat, AProxyOfTheEnvironmentIsNotUsedForTheLoopbackServer) {
  ChatScript script;
  script.pieces = {{content_line("trực tiếp")}, {"data: [DONE]\n\n"}};
  FakeLlamaServer server(script);
  // A proxy that would refuse every request: the turn must not go through it.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  struct ProxyEnv {
    std::vector<std::string> names{"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
    explicit ProxyEnv(const std::string& url) {
      for (const auto& n : names) ::setenv(n.c_str(), url.c_str(), 1);
      ::unsetenv("NO_PROXY");
      ::unsetenv("no_proxy");
    }
    ~ProxyEnv() {
      for (const auto& n : names) ::unsetenv(n.c_str());
    }
  } env(proxy);
  Chat chat(server.port());
  auto r = chat.run();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_THAT(chat.channel.messages(), ElementsAre(chunk_msg("trực tiếp"), done_msg("stop")));
  EXPECT_EQ(server.health_requests(), 1);
}

TEST(StreamChat, TwoTurnsStreamFromOneServerAtOnce) {
  ChatScript script;
  script.pieces = {{content_line("một")}, {content_line("hai"), 20}, {"data: [DONE]\n\n"}};
  script.rendezvous = 2;  // neither body starts until both requests are in
  FakeLlamaServer server(script);
  Chat chat(server.port());
  RecordingChannel other;
  std::expected<Value, std::string> second;
  // The second turn shares the state but has its own channel. If a turn held a lock on the state
  // while it streams, the other request would never reach the server and neither body could start.
  std::thread t([&] {
    second = jan_llm::jan_stream_chat(*chat.state, other, {{"user", "b", std::nullopt, std::nullopt}},
                                      std::nullopt, std::nullopt, std::nullopt, chat.limits);
  });
  auto first = chat.run();
  // `second` is written by the thread, so it may be read once the join is done and not before.
  t.join();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  // The same sequence is expected in both channels, which also shows that no piece of one turn
  // strayed into the other.
  const auto expected = ElementsAre(chunk_msg("một"), chunk_msg("hai"), done_msg("stop"));
  EXPECT_THAT(chat.channel.messages(), expected);
  EXPECT_THAT(other.messages(), expected);
}

TEST(StreamChat, NoModelLoadedSendsNothing) {
  // The missing port alone stops the turn, although a model path is set. The error is returned
  // without a message on the channel, unlike the other failures here, and the model path is not
  // cleared.
  Chat chat(std::nullopt);
  auto r = chat.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Chưa load model. Vui lòng chọn model trong Jan Mode.");
  EXPECT_THAT(chat.channel.messages(), IsEmpty());
  EXPECT_EQ(chat.state->model_id.get(), "/models/qwen3-1.7b.gguf");
  EXPECT_THAT(chat.chat_log(), ElementsAre("[Jan] 🚀 jan_stream_chat START — msgs=2"));
}

struct DeadlineCase {
  const char* what;
  bool cpu_only;
  const char* text;
};

class SilentServer : public ::testing::TestWithParam<DeadlineCase> {};

// One chunk arrives before the silence. A broken connection at this point would count as a normal
// end, but the deadline makes the turn an error, and the chunk already sent stays with the page.
TEST_P(SilentServer, DeadlineEndsTheTurnWhileNoPieceArrives) {
  const auto& c = GetParam();
  ChatScript script;
  script.pieces = {{content_line("Bắt đầu")}};
  script.end = ChatScript::End::Silent;
  FakeLlamaServer server(script);
  Chat chat(server.port(), c.cpu_only);
  // Only the deadline of the turn's mode is short: the other one would hang the test.
  (c.cpu_only ? chat.limits.cpu_only_deadline : chat.limits.deadline) = std::chrono::milliseconds(300);
  // While nothing arrives there is no piece to trigger a look at the clock, so the tick has to
  // notice the deadline. The message says 0s because 300 ms is printed in whole seconds.
  chat.limits.tick = std::chrono::milliseconds(20);
  auto r = chat.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), c.text);
  EXPECT_THAT(chat.channel.messages(), ElementsAre(chunk_msg("Bắt đầu"), error_msg(c.text)));
  EXPECT_TRUE(chat.logged(platform::log::Level::Error, std::string("[Jan] ⏱ ") + c.text));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SilentServer,
    ::testing::Values(
        DeadlineCase{
            "gpu", false,
            "Inference timed out after 0s. llama-server không trả lời kịp — hãy thử lại hoặc dùng model nhỏ "
            "hơn."},
        DeadlineCase{
            "cpu_only", true,
            "Inference timed out after 0s (CPU-only mode). Model quá lớn cho CPU này — hãy dùng model nhỏ "
            "hơn (1.7B/2B Q4_K_M)."}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(StreamChat, ProgressIsLoggedAtMostOncePerIntervalWhenPiecesArrive) {
  ChatScript script;
  script.pieces = {
      {content_line("a")}, {content_line("b"), 400}, {content_line("c"), 10}, {"data: [DONE]\n\n"}};
  FakeLlamaServer server(script);
  Chat chat(server.port());
  // "a" comes before 250 ms have passed, "b" after a pause of 400 ms gets the one progress line,
  // and "c" follows 10 ms later, inside the new interval. The elapsed time of under a second
  // prints as 0s.
  chat.limits.progress_interval = std::chrono::milliseconds(250);
  ASSERT_TRUE(chat.run().has_value());
  std::vector<std::string> progress;
  for (const auto& m : chat.chat_log()) {
    if (m.starts_with("[Jan] ⏳")) progress.push_back(m);
  }
  // Only the piece after the pause finds the interval passed; it is counted before its line.
  EXPECT_THAT(progress, ElementsAre("[Jan] ⏳ Stream progress: chunks=1 elapsed=0s"));
}

TEST(StreamChat, PiecesAfterTheDeadlineAreDroppedUnread) {
  ChatScript script;
  // "muộn" comes about 800 ms into the turn, well past the deadline of 400 ms. The clock is
  // checked before the piece is parsed, so its text never reaches the page.
  script.pieces = {{content_line("kịp")}, {content_line("muộn"), 800}, {"data: [DONE]\n\n"}};
  FakeLlamaServer server(script);
  Chat chat(server.port());
  chat.limits.deadline = std::chrono::milliseconds(400);
  chat.limits.tick = std::chrono::seconds(5);  // only the late piece can see the deadline
  auto r = chat.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("Inference timed out after 0s."));
  EXPECT_THAT(chat.channel.messages(), ElementsAre(chunk_msg("kịp"), error_msg(r.error())));
}

TEST(StreamChat, AReadErrorAfterTheDeadlineIsADeadlineFailure) {
  ChatScript script;
  script.pieces = {{content_line("kịp")}};
  script.end = ChatScript::End::Drop;
  // The break comes about 800 ms in, past the deadline of 400 ms. Since a chunk has arrived, a
  // break in time would end the turn normally with "stop"; the deadline must therefore be checked
  // before the read error is judged.
  script.end_delay_ms = 800;
  FakeLlamaServer server(script);
  Chat chat(server.port());
  chat.limits.deadline = std::chrono::milliseconds(400);
  chat.limits.tick = std::chrono::seconds(5);  // only the broken connection can see the deadline
  auto r = chat.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("Inference timed out after 0s."));
  EXPECT_THAT(chat.channel.messages(), ElementsAre(chunk_msg("kịp"), error_msg(r.error())));
  // The read error must not be logged either, so the log gives a single cause for the failure.
  for (const auto& m : chat.chat_log()) EXPECT_THAT(m, ::testing::Not(HasSubstr("Stream read error")));
}

}  // namespace
