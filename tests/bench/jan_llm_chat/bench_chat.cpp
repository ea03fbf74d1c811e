// Per-token cost of a chat stream: one parsed chunk, and the bytes of one data line split
// into pieces, decoded, cut into lines, parsed and forwarded.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "jan_llm/chat.hpp"
#include "platform/log.hpp"

namespace {

// Counts what would go to the page; the bridge's own cost is not measured here.
class NullChannel : public platform::Channel {
 public:
  void send(std::string json_text) override { bytes += json_text.size(); }
  std::size_t bytes = 0;
};

const char* kContentChunk =
    R"({"choices":[{"finish_reason":null,"index":0,"delta":{"content":" xin"}}],"created":1767000000,)"
    R"("id":"chatcmpl-abc","model":"qwen3-1.7b","system_fingerprint":"b1-xyz","object":"chat.completion.chunk"})";

const char* kToolChunk =
    R"({"choices":[{"finish_reason":null,"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"ab"}}]}}]})";

void BM_ProcessContentChunk(benchmark::State& state) {
  NullChannel channel;
  const auto chunk = platform::Value::parse(kContentChunk);
  std::vector<platform::SortedJson> calls;
  std::string finish = "stop";
  for (auto _ : state) jan_llm::process_sse_chunk(channel, chunk, calls, finish);
  benchmark::DoNotOptimize(channel.bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessContentChunk);

void BM_ProcessToolFragment(benchmark::State& state) {
  NullChannel channel;
  const auto chunk = platform::Value::parse(kToolChunk);
  std::vector<platform::SortedJson> calls;
  std::string finish = "stop";
  for (auto _ : state) {
    jan_llm::process_sse_chunk(channel, chunk, calls, finish);
    if (calls.front()["function"]["arguments"].get_ref<const std::string&>().size() > 4096) calls.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessToolFragment);

// One token's line fed in pieces of the given size (0: the whole line at once).
void BM_StreamLine(benchmark::State& state) {
  platform::log::set_max_level(platform::log::Level::Warn);  // no first-token line in the loop
  NullChannel channel;
  jan_llm::SseStreamParser parser(channel, std::chrono::steady_clock::now());
  const std::string line = std::string("data: ") + kContentChunk + "\n\n";
  const auto piece = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    if (piece == 0) {
      parser.feed(line);
    } else {
      for (std::size_t i = 0; i < line.size(); i += piece)
        parser.feed(std::string_view(line).substr(i, piece));
    }
  }
  benchmark::DoNotOptimize(channel.bytes);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_StreamLine)->Arg(0)->Arg(64)->Arg(7);

// Lines that carry nothing (keep-alive comments, blank separators): only the split and trim.
void BM_SkippedLines(benchmark::State& state) {
  NullChannel channel;
  jan_llm::SseStreamParser parser(channel, std::chrono::steady_clock::now());
  const std::string lines = ": keep-alive\n\nevent: message\n\r\n";
  for (auto _ : state) parser.feed(lines);
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_SkippedLines);

}  // namespace

BENCHMARK_MAIN();
