#include "code_runner/runner.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"

namespace code_runner {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Rounds down, so 1.9 ms counts as 1.
std::uint64_t whole_ms(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The cap can cut a multi-byte character in two, so the bytes are converted leniently. The notice
// is added afterwards and does not count towards the cap.
std::string stream_text(const std::string& bytes, bool truncated) {
  std::string text = platform::text::lossy_utf8(bytes);
  if (truncated) text += kTruncatedNotice;
  return text;
}

// With a cap of 10, 8 bytes held and 5 more arriving, `room` is 2: two bytes are added and the
// stream is marked truncated. Once the mark is set it stays set.
void append_capped(std::string& into, bool& truncated, const std::string& more, bool more_truncated) {
  const std::size_t room = into.size() < kOutputCap ? kOutputCap - into.size() : 0;
  into.append(more, 0, std::min(room, more.size()));
  truncated = truncated || more_truncated || more.size() > room;
}

// Creates the file (never through a link) and writes all of `text` into it.
std::expected<void, std::string> write_new_file(const fs::path& p, std::string_view text) {
  auto fd = platform::paths::create_new(p, 0600);
  if (!fd) return std::unexpected("Cannot write temp file: " + fd.error());
  if (auto w = platform::write_all(fd->get(), text); !w)
    return std::unexpected("Cannot write temp file: " + platform::os_error(w.error()));
  if (auto closed = platform::paths::close_checked(std::move(*fd)); !closed)
    return std::unexpected("Cannot write temp file: " + platform::os_error(closed.error()));
  return {};
}

// Decides the steps: one `exec` for an interpreted language, a compile and then a run for the
// other two. Java stands apart because it needs a fixed file name and runs a class, not an
// executable.
enum class Kind { Interpreted, Compiled, Java };

struct Row {
  std::string_view id;
  std::string_view ext;
  Kind kind;
  Limits limits;
};

// The limits are seconds for compiling, then for running. Interpreted rows have 0 for compiling,
// which their path does not read; `go run` therefore compiles and runs within its 30 seconds.
constexpr Row kRows[] = {
    {"python", "py", Kind::Interpreted, {0, 30}}, {"javascript", "js", Kind::Interpreted, {0, 30}},
    {"go", "go", Kind::Interpreted, {0, 30}},     {"c", "c", Kind::Compiled, {30, 10}},
    {"cpp", "cpp", Kind::Compiled, {30, 10}},     {"java", "java", Kind::Java, {30, 15}},
    {"rust", "rs", Kind::Compiled, {60, 15}},     {"bash", "sh", Kind::Interpreted, {0, 30}},
};

// The pointer leads into the constant table, so it stays valid; null means an unknown language.
const Row* find_row(std::string_view language) {
  for (const auto& r : kRows)
    if (r.id == language) return &r;
  return nullptr;
}

// The line feed goes between the parts only, so the result does not end in one.
std::string join_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  bool first = true;
  for (auto l : lines) {
    if (!first) out += '\n';
    first = false;
    out += l;
  }
  return out;
}

// Runs in flight: their folders and guards, so that the host's clean end can end them and
// leave no folder behind; once it has, no run starts.
struct Runs {
  std::mutex m;
  std::set<fs::path> folders;
  std::set<pid_t> guards;
  bool ending = false;
};
Runs& runs() {
  static Runs* r = new Runs();  // used up to the host's last moment: never destroyed
  return *r;
}

constexpr std::string_view kRunPrefix = "scrivlo_run_";

// The process id in a run folder's name ("scrivlo_run_<pid>_<random>"); none for other names.
std::optional<long> run_folder_owner(std::string_view name) {
  if (!name.starts_with(kRunPrefix)) return std::nullopt;
  name.remove_prefix(kRunPrefix.size());
  const auto digits = name.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos || name[digits] != '_' || digits + 1 == name.size())
    return std::nullopt;
  if (digits > 9) return 0;  // no process has such an id
  return std::stol(std::string(name.substr(0, digits)));
}

// The run's files live in a folder of its own, named with the host's process id and
// removed with everything in it at the end. The first run of a process removes the folders
// of runs that are gone (a host killed mid-run).
class RunDir {
 public:
  static std::expected<RunDir, std::string> make() {
    const fs::path tmp = platform::paths::temp_dir();
    static std::once_flag swept;
    std::call_once(swept, [&] { platform::paths::remove_leftovers(tmp, run_folder_owner, true); });
    Runs& r = runs();
    std::lock_guard l(r.m);
    if (r.ending) return std::unexpected("Cannot write temp file: " + platform::os_error(ECANCELED));
    auto p = platform::paths::make_private_dir(fmt::format("{}{}_", kRunPrefix, ::getpid()), tmp);
    if (!p) return std::unexpected("Cannot write temp file: " + p.error());
    platform::paths::claim_name(p->string());
    r.folders.insert(*p);
    return RunDir(std::move(*p));
  }
  RunDir(RunDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  RunDir& operator=(RunDir&&) = delete;
  ~RunDir() {
    if (path_.empty()) return;
    platform::paths::remove_all_quiet(path_);
    platform::paths::release_name(path_.string());
    Runs& r = runs();
    std::lock_guard l(r.m);
    r.folders.erase(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit RunDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// A guard known to the host's clean end for as long as it may run. One that starts while
// the host is ending ends at once.
class KnownGuard {
 public:
  explicit KnownGuard(pid_t pid) : pid_(pid) {
    std::lock_guard l(runs().m);
    runs().guards.insert(pid_);
    if (runs().ending) platform::process::kill_tree(pid_);
  }
  ~KnownGuard() { forget(); }
  KnownGuard(const KnownGuard&) = delete;
  KnownGuard& operator=(const KnownGuard&) = delete;
  void forget() {
    std::lock_guard l(runs().m);
    runs().guards.erase(pid_);
  }

 private:
  pid_t pid_;
};

std::expected<RunResult, std::string> run_interpreted(const Row& row, std::string_view code,
                                                      const Limits& limits) {
  std::string source_text = row.id == "go" && code.find("package main") == std::string_view::npos
                                ? wrap_go(code)
                                : std::string(code);
  const RunDir dir = PLATFORM_TRY(RunDir::make());
  const fs::path source = PLATFORM_TRY(write_temp(dir.path(), source_text, row.ext));
  const std::string src = platform::paths::to_text(source);
  if (row.id == "python") return exec("python3", {src}, limits.run_secs);
  if (row.id == "javascript") return exec("node", {src}, limits.run_secs);
  if (row.id == "go") return exec("go", {"run", src}, limits.run_secs);
  return exec("bash", {src}, limits.run_secs);
}

// Only the compiler's stderr is kept, not its stdout. A compile that ran out of time comes here
// too, with exit code -1 and the timeout message below the heading.
RunResult compile_error(const RunResult& compile) {
  RunResult r;
  r.std_err = "Compile error:\n" + compile.std_err;
  r.exit_code = compile.exit_code;
  r.success = false;
  r.elapsed_ms = compile.elapsed_ms;
  return r;
}

std::expected<RunResult, std::string> run_compiled(const Row& row, std::string_view code,
                                                   const Limits& limits) {
  std::string source_text = row.id == "rust" && code.find("fn main()") == std::string_view::npos
                                ? wrap_rust(code)
                                : std::string(code);
  const RunDir dir = PLATFORM_TRY(RunDir::make());
  const fs::path source = PLATFORM_TRY(write_temp(dir.path(), source_text, row.ext));
  fs::path exe_path = source;
  exe_path.replace_extension("out");
  const std::string src = platform::paths::to_text(source);
  const std::string exe = platform::paths::to_text(exe_path);
  std::expected<RunResult, std::string> compiled;
  if (row.id == "c")
    compiled = exec("gcc", {src, "-o", exe, "-lm"}, limits.compile_secs);
  else if (row.id == "cpp")
    compiled = exec("g++", {src, "-o", exe, "-std=c++17"}, limits.compile_secs);
  else
    compiled = exec("rustc", {src, "-o", exe}, limits.compile_secs);
  if (const RunResult done = PLATFORM_TRY(std::move(compiled)); !done.success) return compile_error(done);
  return exec(exe, {}, limits.run_secs);
}

std::expected<RunResult, std::string> run_java_with(std::string_view code, const Limits& limits) {
  std::string source_text =
      code.find("class Main") == std::string_view::npos ? wrap_java(code) : std::string(code);
  const RunDir dir = PLATFORM_TRY(RunDir::make());
  // javac takes a public class only from a file of its own name, so the source is Main.java.
  const fs::path source = dir.path() / "Main.java";
  PLATFORM_TRY(write_new_file(source, source_text));
  const std::string folder = platform::paths::to_text(dir.path());
  const RunResult compiled =
      PLATFORM_TRY(exec("javac", {"-d", folder, platform::paths::to_text(source)}, limits.compile_secs));
  if (!compiled.success) return compile_error(compiled);
  return exec("java", {"-cp", folder, "Main"}, limits.run_secs);
}

std::expected<RunResult, std::string> run_row(const Row& row, std::string_view code, const Limits& limits) {
  switch (row.kind) {
    case Kind::Interpreted:
      return run_interpreted(row, code, limits);
    case Kind::Compiled:
      return run_compiled(row, code, limits);
    case Kind::Java:
      return run_java_with(code, limits);
  }
  return std::unexpected(std::string("unreachable"));
}

// The row is used without a null test, so `id` must be in the table. The wrappers below pass fixed
// names that are.
std::expected<RunResult, std::string> run_default(std::string_view id, std::string_view code) {
  const Row* row = find_row(id);
  return run_row(*row, code, row->limits);
}

}  // namespace

std::expected<RunResult, std::string> exec(const std::string& program, const std::vector<std::string>& args,
                                           std::uint64_t limit_secs) {
  namespace proc = platform::process;
  const auto start = Clock::now();
  auto not_started = [&](const std::string& why) {
    return std::unexpected(fmt::format("'{}' not found or not installed: {}", program, why));
  };
  if (auto located = proc::locate(program); !located) return not_started(located.error());

  // The program runs under the guard, which ends whatever the program started (background
  // jobs, double forks, `setsid` escapees) when it ends or when it is stopped at the limit.
  proc::Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.out = proc::Stdio::pipe();
  cmd.err = proc::Stdio::pipe();
  cmd.new_process_group = true;
  cmd.guarded = true;
  auto child = proc::spawn(cmd);
  if (!child) return not_started(child.error());
  KnownGuard known(child->pid());

  // The limit is exceeded only when the run is longer than it, hence the extra millisecond.
  const auto deadline = start + std::chrono::seconds(limit_secs) + std::chrono::milliseconds(1);
  auto until = [](Clock::time_point t) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now());
    return left.count() < 0 ? std::chrono::milliseconds(0) : left;
  };
  // Both pipes are read while the program runs, so a large output never blocks it. The
  // guard's end is watched too: a program that killed its guard may leave processes that
  // hold the pipes.
  proc::Output out = child->communicate(until(deadline), kOutputCap, {}, true);

  if (!out.status) {
    // The limit is the host's own: the guard and all below it end, whatever their state.
    child->end_tree();
    RunResult r;
    r.std_err = fmt::format("\u23F1 Timeout: program ran for more than {}s", limit_secs);
    r.exit_code = -1;
    r.success = false;
    r.elapsed_ms = whole_ms(Clock::now() - start);
    return r;
  }
  known.forget();
  // What a killed guard left landed on the host: it ends now, and the pipes then close.
  proc::end_strays();
  proc::Output rest =
      child->communicate(std::max(until(deadline), std::chrono::milliseconds(1000)), kOutputCap);
  append_capped(out.out, out.out_truncated, rest.out, rest.out_truncated);
  append_capped(out.err, out.err_truncated, rest.err, rest.err_truncated);

  RunResult r;
  r.std_out = stream_text(out.out, out.out_truncated);
  r.std_err = stream_text(out.err, out.err_truncated);
  r.exit_code = out.status->code ? static_cast<std::int32_t>(*out.status->code) : -1;
  r.success = out.status->success();
  r.elapsed_ms = whole_ms(Clock::now() - start);
  return r;
}

void end_runs() {
  Runs& r = runs();
  std::set<fs::path> folders;
  std::set<pid_t> guards;
  {
    std::lock_guard l(r.m);
    r.ending = true;
    folders = r.folders;
    guards = r.guards;
    // Held while the trees go: an id leaves the set right after its guard is reaped, and
    // ids are handed out again only once the whole range has been used.
    for (pid_t g : guards) platform::process::kill_tree(g);
  }
  platform::process::end_strays();
  for (const auto& f : folders) platform::paths::remove_all_quiet(f);
}

std::expected<fs::path, std::string> write_temp(const fs::path& dir, std::string_view source,
                                                std::string_view ext) {
  const fs::path p = dir / fmt::format("scrivlo_run_{}.{}", ::getpid(), ext);
  PLATFORM_TRY(write_new_file(p, source));
  return p;
}

std::string wrap_go(std::string_view code) {
  return join_lines({"package main", "", "import \"fmt\"", "", "func main() {", code,
                     "_ = fmt.Println // suppress unused import", "}"});
}

std::string wrap_java(std::string_view code) {
  return join_lines(
      {"public class Main {", "    public static void main(String[] args) {", code, "    }", "}"});
}

// The shift is one line.
std::string wrap_rust(std::string_view code) { return join_lines({"fn main() {", code, "}"}); }

std::optional<Limits> default_limits(std::string_view language) {
  const Row* row = find_row(language);
  if (!row) return std::nullopt;
  return row->limits;
}

std::expected<RunResult, std::string> run_python(std::string_view code) {
  return run_default("python", code);
}
std::expected<RunResult, std::string> run_javascript(std::string_view code) {
  return run_default("javascript", code);
}
std::expected<RunResult, std::string> run_go(std::string_view code) { return run_default("go", code); }
std::expected<RunResult, std::string> run_c(std::string_view code) { return run_default("c", code); }
std::expected<RunResult, std::string> run_cpp(std::string_view code) { return run_default("cpp", code); }
std::expected<RunResult, std::string> run_java(std::string_view code) { return run_default("java", code); }
std::expected<RunResult, std::string> run_rust(std::string_view code) { return run_default("rust", code); }
std::expected<RunResult, std::string> run_bash(std::string_view code) { return run_default("bash", code); }

std::expected<RunResult, std::string> run_language(std::string_view language, std::string_view code,
                                                   std::optional<Limits> limits) {
  const Row* row = find_row(language);
  if (!row)
    return std::unexpected(
        fmt::format("Unsupported language on desktop: '{}'", platform::text::quote_limit(language)));
  return run_row(*row, code, limits.value_or(row->limits));
}

// The strings are taken by value and moved into the job, because it runs on another thread and
// `run_language` only views them. Two kinds of failure come back: the job itself failing gives
// "Thread error", while an error of the run is passed on unchanged.
std::expected<RunResult, std::string> run_native_code(std::string language, std::string code) {
  auto job = platform::runtime::spawn_blocking(
      [language = std::move(language), code = std::move(code)] { return run_language(language, code); });
  auto joined = job.get();
  if (!joined) return std::unexpected("Thread error: " + joined.error().message);
  return std::move(*joined);
}

}  // namespace code_runner
