/*
 * Probes fixed candidate paths below the home folder and takes the first of each kind whose
 * metadata can be read. jan_find_paths settles the data folder first, derives the engines folder
 * from it, and hands that to find_llama_server_bin, which searches the backends tree before
 * falling back to the engines folder. A path that is not found stays empty in the result and does
 * not make the call fail.
 */
#include "jan_llm/jan_paths.hpp"

#include "jan_llm/log_target.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace jan_llm {
namespace fs = std::filesystem;
namespace {

// The status is read without throwing, so a missing or unreadable path simply answers false. Links
// are followed, so a link to a folder counts as a folder.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::status(p, ec));
}

// Entries of a folder in listing order; none when it cannot be listed. A read error part
// way ends the listing there (the iterator cannot step past it).
std::optional<std::vector<fs::path>> list(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

// The order of kServerNames is the priority: a folder holding both "server" and "llama-server"
// yields "llama-server".
std::optional<fs::path> first_name_in(const fs::path& dir) {
  for (auto name : kServerNames) {
    auto p = dir / name;
    if (platform::paths::metadata_readable(p)) return p;
  }
  return std::nullopt;
}

std::optional<std::string> first_existing(std::initializer_list<fs::path> candidates) {
  for (const auto& c : candidates)
    if (platform::paths::metadata_readable(c)) return platform::paths::to_text(c);
  return std::nullopt;
}

// The Some(...) and None wording keeps an empty path apart from an absent one in the log.
std::string debug_opt(const std::optional<std::string>& v) {
  return v ? "Some(" + platform::log::outside(platform::text::debug_quote(*v)) + ")" : "None";
}

}  // namespace

fs::path jan_home() { return platform::paths::home_dir().value_or(fs::path(".")); }

std::optional<std::string> find_llama_server_bin(const std::optional<std::string>& engines_dir) {
  const fs::path backends =
      jan_home() / "Library" / "Application Support" / "Jan" / "data" / "llamacpp" / "backends";
  if (platform::paths::metadata_readable(backends)) {
    if (auto versions = list(backends)) {
      // The match has the form backends/<v>/<w>/build/bin/<server name>. Listings are not sorted,
      // so with several versions present the first one listed that holds a server wins.
      for (const auto& v : *versions) {
        if (!is_dir(v)) continue;
        auto variants = list(v);
        if (!variants) continue;
        // These entries need no folder test: below a plain file no server name can be read, so it
        // is passed over.
        for (const auto& w : *variants) {
          if (auto p = first_name_in(w / "build" / "bin")) {
            auto text = platform::paths::to_text(*p);
            platform::log::info(kLogTarget, "Found llama-server (new Jan layout): {}",
                                platform::log::outside(text));
            return text;
          }
        }
      }
    }
  }
  if (!engines_dir) return std::nullopt;
  const fs::path engines(*engines_dir);
  if (auto entries = list(engines)) {
    for (const auto& e : *entries) {
      if (!is_dir(e)) continue;
      if (auto p = first_name_in(e)) return platform::paths::to_text(*p);
    }
  }
  if (auto p = first_name_in(engines)) return platform::paths::to_text(*p);
  return std::nullopt;
}

std::expected<JanPaths, std::string> jan_find_paths() {
  const fs::path home = jan_home();
  JanPaths out;
  const fs::path data_candidates[] = {home / "Library" / "Application Support" / "Jan", home / ".jan",
                                      home / "AppData" / "Roaming" / "Jan"};
  std::optional<fs::path> data;
  for (const auto& c : data_candidates) {
    if (platform::paths::metadata_readable(c)) {
      data = c;
      break;
    }
  }
  if (data) out.jan_data_dir = platform::paths::to_text(*data);
  // Probed independently of the data folder, so either can be found without the other.
  out.models_dir =
      first_existing({home / "jan" / "models", home / "Library" / "Application Support" / "Jan" / "models",
                      home / ".jan" / "models"});
  if (data) {
    auto engines = *data / "engines" / "llama.cpp";
    if (platform::paths::metadata_readable(engines)) out.engines_dir = platform::paths::to_text(engines);
  }
  // Must follow the engines step above, because an empty engines_dir limits the search to the
  // backends tree.
  out.llama_server_bin = find_llama_server_bin(out.engines_dir);
  platform::log::info(kLogTarget, "Jan paths: data={}, models={}, bin={}", debug_opt(out.jan_data_dir),
                      debug_opt(out.models_dir), debug_opt(out.llama_server_bin));
  return out;
}

}  // namespace jan_llm
