/*
 * Finds GGUF files below the Jan model folders and an optional custom folder, and describes each
 * by path, size and a family guessed from its name. jan_list_models drives it: every root goes
 * through the recursive collect_gguf_files, which appends to one shared list, and that list is
 * then sorted and stripped of repeated paths. Folders and settings that cannot be read add nothing
 * and raise no error.
 */
#include "jan_llm/models.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "jan_llm/log_target.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace jan_llm {
namespace fs = std::filesystem;

namespace {
// Levels of sub-folders entered below a root. With 3, root/a/b/c/x.gguf is found, while
// root/a/b/c/d/x.gguf is not.
constexpr std::uint32_t kScanDepth = 3;
}  // namespace

namespace model_store {

fs::path home_or_dot() {
  if (auto home = platform::paths::home_dir()) return *home;
  return fs::path(".");
}

std::vector<fs::path> jan_model_dirs(const fs::path& home) {
  return {home / "jan" / "models", home / "Library" / "Application Support" / "Jan" / "models",
          home / ".jan" / "models"};
}

std::optional<std::uint64_t> file_size(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The result excludes the dot: "m.Q4.gguf" gives "gguf", ".gguf" gives none, and "m." gives an
// empty extension rather than none. The name ".." is tested first because its last dot is at index
// 1 and would otherwise pass as an empty extension.
std::optional<std::string_view> file_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// The first match wins, so the order of the tests matters: "DeepSeek-R1-Distill-Qwen-7B.gguf" is
// reported as Qwen. Lower-casing first makes the tests ignore case.
std::string model_family(std::string_view file_name) {
  const std::string lower = platform::text::to_lower(platform::text::lossy_utf8(file_name));
  auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  if (has("qwen")) return "Qwen";
  if (has("llama")) return "Llama";
  if (has("mistral") || has("mixtral")) return "Mistral";
  if (has("gemma")) return "Gemma";
  if (has("phi")) return "Phi";
  if (has("deepseek")) return "DeepSeek";
  return "GGUF";
}

}  // namespace model_store

std::optional<fs::path> get_custom_models_dir() {
  auto home = platform::paths::home_dir();
  if (!home) return std::nullopt;
  // A file that cannot be read (a folder, say) counts as no configuration.
  auto text = platform::paths::read_whole_file(*home / ".scrivlo-desktop" / "jan-config.json");
  if (!text || !platform::text::is_valid_utf8(*text)) return std::nullopt;
  // With exceptions off, malformed JSON comes back as a discarded value, which the next line turns
  // into "no custom folder".
  auto doc = platform::SortedJson::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("custom_models_dir");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  auto dir = it->get<std::string>();
  if (dir.empty()) return std::nullopt;
  // A NUL would silently cut the path in every C call and name another folder.
  if (!platform::paths::check_no_nul(dir)) return std::nullopt;
  return fs::path(dir);
}

// Adds to `out` without clearing it or looking for repeats, which is left to the caller. Linked
// folders are entered too, so the falling depth is what ends a cycle of links.
void collect_gguf_files(const fs::path& dir, std::vector<ModelInfo>& out, std::uint32_t depth) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = dir / it->path().filename();
    std::error_code dec;
    if (fs::is_directory(p, dec)) {
      if (depth > 0) collect_gguf_files(p, out, depth - 1);
      continue;
    }
    const std::string file_name = p.filename().native();
    auto ext = model_store::file_extension(file_name);
    if (!ext) continue;
    if (platform::text::to_lower(platform::text::lossy_utf8(*ext)) != "gguf") continue;
    ModelInfo m;
    m.name = platform::text::lossy_utf8(file_name);
    // Shifting by 20 divides by 1,048,576 and rounds down: 5,000,000 bytes become 4, and a file
    // under one mebibyte becomes 0. An unreadable size also gives 0, and the file stays in the
    // list.
    m.size_mb = model_store::file_size(p).value_or(0) >> 20;
    m.path = platform::paths::to_text(p);
    m.id = m.path;
    m.family = model_store::model_family(file_name);
    out.push_back(std::move(m));
  }
}

std::vector<ModelInfo> jan_list_models() {
  const fs::path home = model_store::home_or_dot();
  std::vector<ModelInfo> list;
  for (const auto& dir : model_store::jan_model_dirs(home)) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) collect_gguf_files(dir, list, kScanDepth);
  }
  // The custom folder may lie inside a Jan folder or contain one, so the same path can be
  // collected twice.
  if (auto custom = get_custom_models_dir()) collect_gguf_files(*custom, list, kScanDepth);
  // std::string compares as unsigned bytes, so this is plain byte order.
  std::stable_sort(list.begin(), list.end(),
                   [](const ModelInfo& a, const ModelInfo& b) { return a.path < b.path; });
  // std::unique drops only adjacent repeats, so the sort has to come first. Paths are compared as
  // text: one file reached through two different paths stays listed twice.
  list.erase(std::unique(list.begin(), list.end(),
                         [](const ModelInfo& a, const ModelInfo& b) { return a.path == b.path; }),
             list.end());
  platform::log::info(kLogTarget, "Found {} GGUF models", list.size());
  return list;
}

}  // namespace jan_llm
