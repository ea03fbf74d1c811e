#include "jan_llm/resign.hpp"

#include <unistd.h>

#include <cerrno>

#include "jan_llm/log_target.hpp"
#include "platform/log.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"

namespace jan_llm {
namespace fs = std::filesystem;
namespace {

// The first key lets the process load libraries signed by someone else, which the hardened run
// time otherwise refuses. The other two permit JIT memory and executable memory that carries no
// signature.
constexpr std::string_view kPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "  <key>com.apple.security.cs.disable-library-validation</key>\n"
    "  <true/>\n"
    "  <key>com.apple.security.cs.allow-jit</key>\n"
    "  <true/>\n"
    "  <key>com.apple.security.cs.allow-unsigned-executable-memory</key>\n"
    "  <true/>\n"
    "</dict>\n"
    "</plist>";

// Replaces the file's content. The fixed name sits in a shared temporary folder, so only a
// file of ours is written: a planted link, FIFO or someone else's file fails the step.
std::expected<void, std::string> write_whole(const fs::path& p, std::string_view data) {
  auto fd = PLATFORM_TRY(platform::paths::open_own_file(p, platform::paths::OwnFileUse::replace, 0666));
  if (auto w = platform::write_all(fd.get(), data); !w) return std::unexpected(platform::os_error(w.error()));
  if (auto closed = platform::paths::close_checked(std::move(fd)); !closed)
    return std::unexpected(platform::os_error(closed.error()));
  return {};
}

struct Ran {
  platform::process::ExitStatus status;
  std::string out;
  std::string err;
};

std::expected<Ran, std::string> run(const std::string& program, std::vector<std::string> args) {
  platform::process::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  auto got = PLATFORM_TRY(platform::process::run(std::move(cmd)));
  Ran r;
  r.status = got.status.value_or(platform::process::ExitStatus{});
  r.out = std::move(got.out);
  r.err = std::move(got.err);
  return r;
}

}  // namespace

std::string_view entitlements_plist() { return kPlist; }

fs::path entitlements_path() { return platform::paths::temp_dir() / kEntitlementsFileName; }

// A line such as "/opt/homebrew/lib/libomp.dylib (compatibility version 5.0.0)" yields the path
// before the space. The heading line, which names the inspected file and ends in a colon, fails
// the ".dylib" test, and names starting with "@rpath/" or "/usr/lib/" fail the prefix test.
std::vector<std::string> otool_library_candidates(std::string_view otool_output) {
  std::vector<std::string> libs;
  // This copy must outlive the loop, since `rest` and `line` are views into it.
  const std::string text = platform::text::lossy_utf8(otool_output);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = platform::text::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // The part before the first white-space character.
    std::size_t cut = line.size();
    auto u = platform::text::to_u32(line);
    // The scan goes by character, but `cut` is a byte offset into `line`, so the encoded lengths
    // are added up: "é" counts as 2.
    std::size_t bytes = 0;
    for (char32_t c : u) {
      if (platform::text::is_white_space(c)) {
        cut = bytes;
        break;
      }
      std::string one;
      platform::text::append_utf8(one, c);
      bytes += one.size();
    }
    std::string path(line.substr(0, cut));
    if (!(path.starts_with("/usr/local/") || path.starts_with("/opt/homebrew/"))) continue;
    if (!path.ends_with(".dylib")) continue;
    libs.push_back(std::move(path));
  }
  return libs;
}

std::vector<std::string> libraries_to_sign(std::string_view otool_output) {
  std::vector<std::string> libs;
  for (auto& path : otool_library_candidates(otool_output)) {
    std::error_code ec;
    if (fs::exists(fs::status(path, ec))) libs.push_back(std::move(path));
  }
  return libs;
}

std::expected<void, std::string> prepare_llama_server(const std::string& exe_path) {
  const fs::path ents = entitlements_path();
  if (auto w = write_whole(ents, kPlist); !w)
    return std::unexpected("Cannot write entitlements plist: " + w.error());
  platform::log::info(kLogTarget, "🔐 Re-signing llama-server with disable-library-validation...");

  // The identity "-" asks for an ad hoc signature, which needs no certificate, and --force
  // replaces a signature already there. "--options runtime" turns on the hardened run time, whose
  // restrictions the entitlements then relax.
  auto signed_exe = run("codesign", {"--force", "--sign", "-", "--entitlements",
                                     platform::paths::to_text(ents), "--options", "runtime", exe_path});
  if (!signed_exe) return std::unexpected("codesign failed: " + signed_exe.error());
  // A codesign that ran but reported failure is only logged, and the libraries are still handled.
  if (!signed_exe->status.success()) {
    platform::log::warn(
        kLogTarget, "⚠️  codesign output: {}",
        platform::log::outside(platform::text::trim(platform::text::lossy_utf8(signed_exe->err))));
  } else {
    platform::log::info(kLogTarget, "✅ llama-server re-signed — library validation disabled");
  }

  auto listing = run("otool", {"-L", exe_path});
  // Without a listing there are no libraries to sign, and the call still counts as a success.
  if (!listing) return {};
  // Libraries get a plain ad hoc signature without the entitlements file, because entitlements
  // take effect through the main executable of a process.
  for (const auto& lib : libraries_to_sign(listing->out)) {
    (void)run("codesign", {"--force", "--sign", "-", lib});
    platform::log::info(kLogTarget, "  🔒 signed dylib: {}", platform::log::outside(lib));
  }
  return {};
}

}  // namespace jan_llm
