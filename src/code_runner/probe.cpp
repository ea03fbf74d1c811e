/*
 * Asks each language tool for its version by running it, and turns the answers into a list for the
 * user interface. A fixed table gives the program and argument per language; the rows are probed
 * one after another, and the whole round runs as one job off the calling thread.
 */
#include "code_runner/probe.hpp"

#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace code_runner {
namespace {

struct ProbeRow {
  std::string_view language;
  std::string_view program;
  std::string_view arg;
};

// For Java the program that runs a class is asked, not the compiler.
constexpr ProbeRow kProbeRows[] = {
    {"python", "python3", "--version"}, {"javascript", "node", "--version"}, {"go", "go", "version"},
    {"c", "gcc", "--version"},          {"cpp", "g++", "--version"},         {"java", "java", "--version"},
    {"rust", "rustc", "--version"},     {"bash", "bash", "--version"},
};

// Version texts are short; a program that prints more only loses the tail.
constexpr std::size_t kProbeCap = 1u << 20;

}  // namespace

std::string first_line(std::string_view text) {
  return std::string(platform::text::trim(platform::text::first_line(text)));
}

std::pair<bool, std::string> probe(const std::string& program, const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit) {
  namespace proc = platform::process;
  proc::Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.new_process_group = true;
  auto out = proc::run(std::move(cmd), limit, kProbeCap);
  // A program that could not be started and one that gave no status within the limit look the same
  // to the caller.
  if (!out || !out->status) return {false, ""};
  // Joining both streams lets a tool that prints its version only on stderr still yield one.
  const std::string text = platform::text::lossy_utf8(out->out) + platform::text::lossy_utf8(out->err);
  return {true, first_line(text)};
}

std::vector<RuntimeInfo> probe_all() {
  std::vector<RuntimeInfo> out;
  // The probes do not overlap, so their time limits add up: eight hung tools at 10 seconds each
  // take about 80 seconds.
  for (const auto& row : kProbeRows) {
    auto [installed, version] = probe(std::string(row.program), {std::string(row.arg)});
    out.push_back({std::string(row.language), installed, std::move(version)});
  }
  return out;
}

std::vector<RuntimeInfo> check_native_runtimes() {
  auto joined = platform::runtime::spawn_blocking([] { return probe_all(); }).get();
  if (!joined) return {};
  return std::move(*joined);
}

}  // namespace code_runner
