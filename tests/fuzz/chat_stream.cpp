// A chat stream from the model server as arbitrary bytes. The first byte chooses how the
// body is cut into pieces; the rest is the body. Fed whole or in pieces, the page must get
// the same messages, every one of them JSON, and the same tool calls and finish reason.
#include <chrono>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "jan_llm/chat.hpp"
#include "platform/json.hpp"

namespace {

struct Recorder : platform::Channel {
  std::vector<std::string> sent;
  void send(std::string json_text) override {
    FUZZ_EXPECT(platform::SortedJson::accept(json_text));
    sent.push_back(std::move(json_text));
  }
};

struct Outcome {
  std::vector<std::string> sent;
  std::string finish_reason;
  std::string tool_calls;
  std::uint32_t chunks = 0;
  bool operator==(const Outcome&) const = default;
};

// Pieces of at most `step(i)` bytes; stops feeding once the end marker was read.
template <class Step>
Outcome run(std::string_view body, Step step) {
  Recorder channel;
  jan_llm::SseStreamParser parser(channel, std::chrono::steady_clock::now());
  for (std::size_t at = 0, i = 0; at < body.size(); ++i) {
    const std::size_t n = step(i);
    if (!parser.feed(body.substr(at, n))) break;
    at += n;
  }
  platform::SortedJson calls = parser.tool_calls();
  FUZZ_EXPECT(parser.tool_calls().size() <= jan_llm::kMaxToolCallIndex + 1);
  return {std::move(channel.sent), parser.finish_reason(), platform::to_json_text(calls),
          parser.chunk_count()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  const std::string_view body = fuzz::text_of(data + 1, size - 1);
  const Outcome whole = run(body, [&](std::size_t) { return body.size(); });
  const Outcome pieces = run(body, [&](std::size_t i) { return fuzz::piece_length(seed, i); });
  FUZZ_EXPECT(whole == pieces);
  return 0;
}
