// quorbin-pdf-text (spawned the way jan_read_file spawns it, limits included) against
// `pdftotext FILE -` on the same generated documents. Both run as a child process per
// document, so the difference is the helper's own overhead plus the host-side cut.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "integration/jan_fs/doc_fixtures.hpp"
#include "jan_fs/pdf_text.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;

// Created on the first call and shared by the documents of the run; main removes it once at the
// end.
const fs::path& work_dir() {
  static const fs::path dir = [] {
    auto d = platform::paths::make_private_dir("jan-fs-bench");
    if (!d) std::abort();
    return *d;
  }();
  return dir;
}

// One document per page count, written once.
const fs::path& document(int pages) {
  // A std::map keeps its nodes in place when it grows, so a reference handed out earlier stays
  // valid after documents of other page counts are added.
  static std::map<int, fs::path> docs;
  auto it = docs.find(pages);
  if (it != docs.end()) return it->second;
  std::string page;
  for (int line = 0; line < 45; ++line)
    page += "Lorem ipsum dolor sit amet, consectetur adipiscing elit " + std::to_string(line) + "\n";
  std::vector<std::string> all(static_cast<std::size_t>(pages), page);
  auto p = work_dir() / ("doc-" + std::to_string(pages) + ".pdf");
  jan_fs_fixtures::write_pdf(p, all);
  return docs.emplace(pages, p).first->second;
}

void BM_QuorbinPdfText(benchmark::State& state) {
  // The document is fetched before the loop, so writing it stays out of the timing; whichever
  // benchmark asks first for a page count writes the file and the other reuses it.
  const auto& pdf = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto text = jan_fs::extract_pdf_text(pdf.string(), QUORBIN_PDF_HELPER_PATH, jan_fs::PdfLimits{});
    if (!text) {
      // An error marks the row as skipped and the return leaves the loop, since there is no text
      // to touch.
      state.SkipWithError(text.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(text->data());
  }
}

void BM_Pdftotext(benchmark::State& state) {
  auto program = platform::process::find_program("pdftotext");
  if (!program) {
    state.SkipWithError("pdftotext is not installed (poppler-utils)");
    return;
  }
  const auto& pdf = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    platform::process::Command cmd;
    cmd.program = program->string();
    // The final dash sends the text to standard output, where the pipe below picks it up; -q
    // silences pdftotext's messages.
    cmd.args = {"-q", pdf.string(), "-"};
    cmd.in = platform::process::Stdio::null();
    cmd.out = platform::process::Stdio::pipe();
    cmd.err = platform::process::Stdio::null();
    auto child = platform::process::spawn(cmd);
    if (!child) {
      state.SkipWithError(child.error().c_str());
      return;
    }
    auto out = child->communicate();
    benchmark::DoNotOptimize(out.out.data());
  }
}

// The argument is the page count. Both lists must stay equal, or a row loses its counterpart.
BENCHMARK(BM_QuorbinPdfText)->Arg(1)->Arg(50)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pdftotext)->Arg(1)->Arg(50)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  platform::paths::remove_all_quiet(work_dir());
  return 0;
}
