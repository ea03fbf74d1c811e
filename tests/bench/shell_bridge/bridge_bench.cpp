// A request with one 50 MB argument, as the main thread handles it before a command runs:
// read (or only peeked at, for a refused page), the argument decoded as the command would
// (taken, or refused with an error that quotes it) and the error's envelope built.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "platform/decode.hpp"
#include "shell/bridge_protocol.hpp"

namespace {

namespace bridge = shell::bridge;

const std::string& request() {
  static const std::string text =
      R"({"id":1,"cmd":"jan_read_file","args":{"filePath":")" + std::string(50 * 1000 * 1000, 'p') + R"("}})";
  return text;
}

void BM_Peek(benchmark::State& state) {
  for (auto _ : state) {
    auto head = bridge::peek_request(request());
    if (!head) std::abort();
    benchmark::DoNotOptimize(head->id);
  }
}
BENCHMARK(BM_Peek)->Unit(benchmark::kMillisecond);

void BM_ReadAndHandOver(benchmark::State& state) {
  for (auto _ : state) {
    auto req = bridge::parse_request(request());
    if (!req) std::abort();
    auto path = platform::decode::arg<std::string>(req->payload, req->command, "filePath");
    if (!path) std::abort();
    benchmark::DoNotOptimize(path->size());
  }
}
BENCHMARK(BM_ReadAndHandOver)->Unit(benchmark::kMillisecond);

void BM_ReadAndRefuse(benchmark::State& state) {
  for (auto _ : state) {
    auto req = bridge::parse_request(request());
    if (!req) std::abort();
    auto wrong = platform::decode::arg<bool>(req->payload, req->command, "filePath");
    if (wrong) std::abort();
    const std::string envelope = bridge::reply_error(req->id, wrong.error());
    benchmark::DoNotOptimize(envelope.size());
  }
}
BENCHMARK(BM_ReadAndRefuse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
