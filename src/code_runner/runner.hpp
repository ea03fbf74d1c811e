#pragma once
// The native code runner: a snippet in one of eight languages, written to a private
// temporary folder, compiled where needed and run under a time limit per step.
// Blocking throughout; the command runs it as one job of the blocking pool.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/decode.hpp"

namespace code_runner {

struct RunResult {
  // `stdout`/`stderr` are macros of <cstdio>, hence the underscores; the JSON keys are plain.
  std::string std_out;
  std::string std_err;
  std::int32_t exit_code = -1;
  bool success = false;
  std::uint64_t elapsed_ms = 0;
};

// What is kept of each stream; the rest is read and dropped, so an endless print loop
// cannot exhaust memory.
inline constexpr std::size_t kOutputCap = 4u << 20;
// Appended to a stream that hit the cap.
inline constexpr std::string_view kTruncatedNotice = "\n[output truncated after 4 MiB]";

// Runs one program (a name on PATH, or a path) under the guard (a guarded child of
// platform::process) with its output piped and read while it runs. At the time limit the
// guard and everything below it are killed, whatever their state, and the time-out result
// comes back at once. Errors: "'{}' not found or not installed: {}".
std::expected<RunResult, std::string> exec(const std::string& program, const std::vector<std::string>& args,
                                           std::uint64_t limit_secs);

// Ends every run in flight with all it started and removes the runs' folders; runs that
// start afterwards fail. For the host's clean end, which does not wait for the runs' jobs.
void end_runs();

// Writes `source` as "scrivlo_run_<pid>.<ext>" into `dir` (a private folder of the run),
// refusing to follow a link. Error: "Cannot write temp file: {}".
std::expected<std::filesystem::path, std::string> write_temp(const std::filesystem::path& dir,
                                                             std::string_view source, std::string_view ext);

// The wrappers for snippets without an entry point; the others come back unchanged.
std::string wrap_go(std::string_view code);
std::string wrap_java(std::string_view code);
std::string wrap_rust(std::string_view code);

// Time limits of a language's steps, in whole seconds (compile 0 when there is none).
struct Limits {
  std::uint64_t compile_secs = 0;
  std::uint64_t run_secs = 0;
};
// The table's limits for a language id; none for an unknown id.
std::optional<Limits> default_limits(std::string_view language);

// The runners with the table's limits.
std::expected<RunResult, std::string> run_python(std::string_view code);
std::expected<RunResult, std::string> run_javascript(std::string_view code);
std::expected<RunResult, std::string> run_go(std::string_view code);
std::expected<RunResult, std::string> run_c(std::string_view code);
std::expected<RunResult, std::string> run_cpp(std::string_view code);
std::expected<RunResult, std::string> run_java(std::string_view code);
std::expected<RunResult, std::string> run_rust(std::string_view code);
std::expected<RunResult, std::string> run_bash(std::string_view code);

// One language's runner with the given limits (the table's when none). An unknown id fails
// with "Unsupported language on desktop: '{}'" before anything is written.
std::expected<RunResult, std::string> run_language(std::string_view language, std::string_view code,
                                                   std::optional<Limits> limits = std::nullopt);

// The command's work: the runner on the blocking pool, awaited. A failed job gives
// "Thread error: {}".
std::expected<RunResult, std::string> run_native_code(std::string language, std::string code);

}  // namespace code_runner

PLATFORM_RECORD(code_runner::RunResult, (std_out, "stdout"), (std_err, "stderr"), exit_code, success,
                elapsed_ms);
