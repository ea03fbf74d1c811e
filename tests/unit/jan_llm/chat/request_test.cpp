// The request's max_tokens, its body bytes, and the error-log excerpt of failures.
#include <gtest/gtest.h>

#include "jan_llm/chat.hpp"
#include "support/support.hpp"

namespace {

using jan_llm::ChatMessagePayload;
using jan_llm::ToolSchema;

// A ctx of 0 means that the context size is unknown. An absent wish differs from a wish of 0,
// which is honoured.
struct MaxTokensCase {
  std::uint32_t ctx;
  bool cpu_only;
  std::optional<std::uint32_t> requested;
  std::uint32_t expected;
};

TEST(MaxTokens, BudgetAndWish) {
  // The prompt's share is 512 tokens, taken off only when the context is larger: 4096 - 512 = 3584
  // and 513 - 512 = 1, but 512 stays 512. With cpu_only the budgets shown come down to 2048. A
  // wish can lower the budget and never raises it, so 100000 ends as 3584 and 100 stays 100.
  const MaxTokensCase cases[] = {
      {4096, false, 100000, 3584},  // capped by the context less the prompt's share
      {8192, true, std::nullopt, 2048}, {8192, false, std::nullopt, 7680},
      {300, false, std::nullopt, 300},  // a tiny context is not cut further
      {512, false, std::nullopt, 512},  {513, false, std::nullopt, 1},
      {0, false, 9000, 8000},  // unknown context: the budget is 8000
      {0, true, std::nullopt, 2048},    {0, false, std::nullopt, 8000},
      {32768, false, 100, 100},         {32768, true, 0, 0},
  };
  for (const auto& c : cases) {
    // An absent wish shows up in a failure message as 4294967295, which is -1 converted to the
    // unsigned type.
    EXPECT_EQ(jan_llm::chat_max_tokens(c.ctx, c.cpu_only, c.requested), c.expected)
        << "ctx=" << c.ctx << " cpu=" << c.cpu_only << " requested=" << c.requested.value_or(-1);
  }
}

std::vector<ChatMessagePayload> conversation() {
  return {
      {"system", "Bạn là trợ lý.", std::nullopt, std::nullopt},
      {"user", "Thời tiết Huế?", std::nullopt, std::nullopt},
  };
}

TEST(RequestBody, DefaultsWithoutTools) {
  // The default temperature is 0.7 held as a float. Widened to a double it prints as
  // 0.699999988079071, and the expected bytes depend on that conversion.
  auto body = jan_llm::chat_request_body(conversation(), std::nullopt, std::nullopt, 8000);
  EXPECT_EQ(platform::to_json_text(body),
            R"({"max_tokens":8000,"messages":[{"content":"Bạn là trợ lý.","role":"system"},)"
            R"({"content":"Thời tiết Huế?","role":"user"}],"min_p":0.05,"repeat_penalty":1.05,"stream":true,)"
            R"("temperature":0.699999988079071,"top_k":40})");
}

TEST(RequestBody, EmptyToolsListSendsNeitherToolsNorToolChoice) {
  // A list that is present but empty must act like no list. One search for "tool" covers both
  // keys, as the conversation does not contain that word. The temperature 0.5 is exact in binary
  // and prints without extra digits.
  auto body = jan_llm::chat_request_body(conversation(), std::vector<ToolSchema>{}, 0.5f, 10);
  const auto text = platform::to_json_text(body);
  EXPECT_EQ(text.find("tool"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("temperature":0.5,)"), std::string::npos) << text;
}

TEST(RequestBody, ToolsAndTemperatureWidenedFromAFloat) {
  std::vector<ToolSchema> tools{
      {"function",
       {"get_weather", "Weather of a city",
        platform::Value{{"type", "object"}, {"properties", platform::Value::object()}}}}};
  // One tool is enough to add both tools and tool_choice. 0.2f has no exact binary form, so the
  // widened value shows its extra digits.
  auto body = jan_llm::chat_request_body({{"user", "hi", std::nullopt, std::nullopt}}, tools, 0.2f, 64);
  EXPECT_EQ(
      platform::to_json_text(body),
      R"({"max_tokens":64,"messages":[{"content":"hi","role":"user"}],"min_p":0.05,"repeat_penalty":1.05,)"
      R"("stream":true,"temperature":0.20000000298023224,"tool_choice":"auto","tools":[{"function":)"
      R"({"description":"Weather of a city","name":"get_weather","parameters":{"properties":{},"type":"object"}},)"
      R"("type":"function"}],"top_k":40})");
}

TEST(StderrExcerpt, LastFourLinesJoined) {
  namespace fs = std::filesystem;
  const auto dir = testing_support::make_dir("excerpt");
  struct Case {
    const char* what;
    std::string content;
    std::string expected;
  };
  // A final line feed does not start another line, or the first case would lose l2. A carriage
  // return is removed only in front of a line feed. One invalid byte empties the whole excerpt,
  // even though the line "ok" before it is readable.
  const Case cases[] = {
      {"five lines", "l1\nl2\nl3\nl4\nl5\n", "l2 | l3 | l4 | l5"},
      {"crlf and no final newline", "a\r\nb\r\nc", "a | b | c"},
      {"empty lines count", "x\n\n\ny\n", "x |  |  | y"},
      {"bare carriage return is kept", "p\rq\n", "p\rq"},
      {"empty file", "", ""},
      {"not utf-8", "ok\n\xFF\xFE\n", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own file, so no content is left over from the one before.
    const auto p = dir / ("log" + std::to_string(n++));
    testing_support::write_file(p, c.content);
    EXPECT_EQ(jan_llm::stderr_excerpt(p.string()), c.expected) << c.what;
  }
  EXPECT_EQ(jan_llm::stderr_excerpt(std::nullopt), "");
  EXPECT_EQ(jan_llm::stderr_excerpt((dir / "missing.log").string()), "");
  EXPECT_EQ(jan_llm::stderr_excerpt(dir.string()), "");  // a folder reads as nothing, never throws
}

}  // namespace
