// The folder listing's own parts on a tree of 100,000 files (53% listed): the walk with its
// sort, the reply value, and the value's JSON text. The bridge is not measured here.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "jan_fs/list_files.hpp"
#include "platform/paths.hpp"

namespace {

namespace fs = std::filesystem;

// The lambda runs on the first call and its path stays in the static, so later calls return the
// same folder. Without a private folder there is nothing to measure, and the program aborts.
const fs::path& tree() {
  static const fs::path root = [] {
    auto d = platform::paths::make_private_dir("jan-fs-list-bench");
    if (!d) std::abort();
    static const char* kExts[] = {"pdf", "md", "txt", "json", "csv", "png", "o", "TXT", "yaml", "js"};
    int made = 0;
    for (int a = 0; a < 10; ++a)
      for (int b = 0; b < 10; ++b)
        for (int c = 0; c < 10; ++c) {
          // Ten folders on each of three levels give 1,000 leaves, and 100 files in each make
          // 100,000.
          const fs::path leaf =
              *d / ("dir" + std::to_string(a)) / ("Sub" + std::to_string(b)) / ("part" + std::to_string(c));
          fs::create_directories(leaf);
          for (int i = 0; i < 100; ++i, ++made)
            std::ofstream(leaf / ("Note " + std::to_string(made) + "." + kExts[(made * 7 + i) % 10]));
        }
    return *d;
  }();
  return root;
}

void BM_ListFilesWalkAndSort(benchmark::State& state) {
  for (auto _ : state) {
    auto files = jan_fs::jan_list_files(tree().string(), true);
    benchmark::DoNotOptimize(files->data());
  }
}
BENCHMARK(BM_ListFilesWalkAndSort)->Unit(benchmark::kMillisecond);

void BM_ListFilesReplyText(benchmark::State& state) {
  for (auto _ : state) {
    auto files = jan_fs::jan_list_files(tree().string(), true);
    // The list is moved into the encoder, so each pass must fetch a new one; this figure therefore
    // includes the walk as well as the encoding and the text.
    const std::string text = platform::to_json_text(platform::decode::encode(std::move(*files)));
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_ListFilesReplyText)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // A mistyped flag ends the program before the tree is made, so no files are left behind.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tree();  // made before the clock runs
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  platform::paths::remove_all_quiet(tree());
  return 0;
}
