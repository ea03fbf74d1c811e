#include "jan_llm/iris.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "jan_llm/log_target.hpp"
#include "platform/crypto.hpp"
#include "platform/handle.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace jan_llm {
namespace {

namespace fs = std::filesystem;
// The "status" key tells the payloads apart: "running" comes with "prompt", "done" with "path" and
// "error" with "message".
constexpr std::string_view kEvent = "iris_progress";

// Uses lstat, so a dangling symbolic link also counts as present and its name is not used.
bool present(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Generations of this process never share a timestamp, so their file names never meet:
// one started in the same millisecond as another takes the next free value.
std::uint64_t reserve_timestamp(std::uint64_t at_least) {
  static std::atomic<std::uint64_t> next_free{0};
  std::uint64_t next = next_free.load();
  std::uint64_t ts;
  // A failed exchange reloads next, so ts is worked out again from the newer value. With next_free
  // at 1001 and at_least 1000, the caller gets 1001 and 1002 is left for the next one. Other
  // processes are not covered; the file checks in jan_iris_generate deal with those.
  do {
    ts = std::max(at_least, next);
  } while (!next_free.compare_exchange_weak(next, ts + 1));
  return ts;
}

void emit(platform::AppHandle& app, platform::SortedJson payload) {
  app.emit(kEvent, platform::to_json_text(payload));
}

fs::path output_folder(platform::AppHandle& app, const fs::path& tmp) {
  auto cache = app.app_cache_dir();
  // Without a cache folder the image goes to the temporary folder.
  return cache ? *cache : tmp;
}

void remove_quiet(const std::vector<fs::path>& files) {
  for (const auto& f : files) ::unlink(f.c_str());
}

// Writes the reference files for `ts`. EEXIST means another generation holds the name.
struct RefFailure {
  // Empty when name_taken is set, because the caller then retries and has nothing to show.
  std::string message;
  bool name_taken = false;
};
std::expected<std::vector<fs::path>, RefFailure> write_references(const IrisRequest& req, const fs::path& tmp,
                                                                  std::uint64_t ts) {
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < req.input_images.size(); ++i) {
    auto bytes = decode_reference_image(req.input_images[i]);
    if (!bytes)
      return std::unexpected(
          RefFailure{fmt::format("Failed to decode reference image #{}: {}", i, bytes.error())});

    fs::path p = tmp / fmt::format("iris_ref_{}_{}.png", ts, i);
    // Exclusive and never through a link: the temporary folder is shared with other users.
    platform::unique_fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      int e = errno;
      if (e == EEXIST) {
        remove_quiet(paths);
        return std::unexpected(RefFailure{{}, true});
      }
      return std::unexpected(RefFailure{"Cannot create temp file: " + platform::os_error(e)});
    }
    if (auto w = platform::write_all(fd.get(), *bytes); !w)
      return std::unexpected(RefFailure{"Cannot write temp file: " + platform::os_error(w.error())});
    // An interrupted close has closed the file all the same.
    if (auto closed = platform::paths::close_checked(std::move(fd)); !closed && closed.error() != EINTR)
      return std::unexpected(RefFailure{"Cannot write temp file: " + platform::os_error(closed.error())});
    paths.push_back(std::move(p));
  }
  return paths;
}

std::string debug_command_line(const std::string& program, const std::vector<std::string>& args) {
  // Quoted (so controls are escaped already) and each cut on its own: a long prompt must not
  // hide the arguments after it.
  std::string out = platform::log::outside(platform::text::debug_quote(platform::text::lossy_utf8(program)));
  for (const auto& a : args) {
    out += ' ';
    out += platform::log::outside(platform::text::debug_quote(platform::text::lossy_utf8(a)));
  }
  return out;
}

}  // namespace

// Looks beside the running executable first, then in the home folder, and asks "which" last, so a
// bundled copy wins over one on the PATH.
std::optional<fs::path> find_iris_binary() {
  if (auto exe = platform::paths::current_exe()) {
    fs::path dir = exe->has_parent_path() ? exe->parent_path() : *exe;
    if (auto p = dir / "iris"; platform::paths::metadata_readable(p)) return p;
  }
  if (auto home = platform::paths::home_dir()) {
    if (auto p = *home / ".scrivlo-desktop" / "iris"; platform::paths::metadata_readable(p)) return p;
  }
  platform::process::Command which;
  which.program = "which";
  which.args = {"iris"};
  auto out = platform::process::run(std::move(which));
  if (!out) return std::nullopt;
  std::string text(platform::text::trim(platform::text::lossy_utf8(out->out)));
  // The exit code of "which" is not needed: its output counts only if it names a path that can be
  // examined.
  if (!text.empty() && platform::paths::metadata_readable(text)) return fs::path(text);
  return std::nullopt;
}

std::expected<std::string, std::string> decode_reference_image(std::string_view element) {
  // Accepts a data URL as well as bare base64: "data:image/png;base64,AAAA" is cut to "AAAA".
  // Base64 has no comma, so a bare element passes unchanged.
  if (auto comma = element.find(','); comma != std::string_view::npos) element = element.substr(comma + 1);
  return platform::crypto::base64_decode(element);
}

std::vector<std::string> iris_arguments(const IrisRequest& req, const std::string& output_path,
                                        const std::vector<std::string>& reference_paths) {
  std::vector<std::string> args = {
      "-d", req.model_dir,
      "-p", req.prompt,
      "-o", output_path,
      "-W", std::to_string(req.width.value_or(512)),
      "-H", std::to_string(req.height.value_or(512)),
      "-s", std::to_string(req.steps.value_or(50)),
  };
  // Without a seed the option is left out, which leaves the choice to iris.
  if (req.seed) {
    args.push_back("-S");
    args.push_back(std::to_string(*req.seed));
  }
  // "-i" is repeated for each image, in the order of the request.
  for (const auto& r : reference_paths) {
    args.push_back("-i");
    args.push_back(r);
  }
  return args;
}

std::expected<std::string, std::string> jan_iris_generate(const IrisRequest& req, platform::AppHandle& app) {
  platform::log::info(kLogTarget, "[iris] Starting image generation — model_dir={}",
                      platform::log::outside(req.model_dir));

  auto program = find_iris_binary();
  if (!program)
    return std::unexpected(
        std::string("iris binary not found. Place it at ~/.scrivlo-desktop/iris or next to the app binary."));

  const fs::path tmp = platform::paths::temp_dir();
  const fs::path out_dir = output_folder(app, tmp);
  std::uint64_t ts = reserve_timestamp(now_ms());
  std::vector<fs::path> refs;
  // Each round tries one timestamp and ends the loop once the output name is free and all
  // references are written. The output is checked first, before any file is created. Without
  // reference images the list is empty and the first free output name is enough.
  for (;;) {
    // An output of that name already there belongs to another generation: move on too.
    if (present(out_dir / fmt::format("iris_out_{}.png", ts))) {
      ts = reserve_timestamp(ts + 1);
      continue;
    }
    auto written = write_references(req, tmp, ts);
    if (written) {
      refs = std::move(*written);
      break;
    }
    // Only a taken name is worth another round; a bad image or a failed write would not be cured
    // by a new timestamp.
    if (!written.error().name_taken) return std::unexpected(std::move(written.error().message));
    ts = reserve_timestamp(ts + 1);
  }

  std::error_code ec;
  fs::create_directories(out_dir, ec);  // a failure shows later as iris's own error
  // iris gets the paths as they are; the page and the log get them as text.
  const fs::path output_path = out_dir / fmt::format("iris_out_{}.png", ts);
  const std::string output = platform::paths::to_text(output_path);
  std::vector<std::string> ref_args;
  for (const auto& r : refs) ref_args.push_back(r.native());
  platform::process::Command cmd;
  cmd.program = program->native();
  cmd.args = iris_arguments(req, output_path.native(), ref_args);

  // Sent before the run because the call below blocks until iris has ended.
  emit(app, {{"prompt", req.prompt}, {"status", "running"}});
  platform::log::info(kLogTarget, "[iris] Running: {}", debug_command_line(cmd.program, cmd.args));

  // Moves cmd away, so the log line that reads it has to come first.
  auto result = platform::process::run(std::move(cmd));
  if (!result) return std::unexpected("Failed to spawn iris: " + result.error());
  // iris opens the references by path, so they must stay until it has ended. Removing them before
  // the status check covers success and failure alike.
  remove_quiet(refs);

  if (result->status && result->status->success()) {
    platform::log::info(kLogTarget, "[iris] Generated image at {}", platform::log::outside(output));
    emit(app, {{"path", output}, {"status", "done"}});
    return output;
  }
  // iris may print any bytes; the conversion gives the log, the event and the returned error valid
  // text.
  std::string err = platform::text::lossy_utf8(result->err);
  platform::log::error(kLogTarget, "[iris] Failed: {}", platform::log::outside(err));
  emit(app, {{"message", err}, {"status", "error"}});
  return std::unexpected("iris exited with error: " + err);
}

}  // namespace jan_llm
