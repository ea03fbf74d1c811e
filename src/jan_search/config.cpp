/*
 * Reads and writes the search key kept in a JSON file under the home folder. A lookup tries the
 * environment first and then the file, and a file that cannot supply a string counts as having no
 * key. A save reads the old file, changes one member and replaces the whole file. Because the
 * environment wins, a saved key is not the one returned while a usable SERPER_API_KEY is set. The
 * functions that take a path hold the logic; their shorter namesakes pass in the default path.
 */
#include "jan_search/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "platform/log.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace jan_search {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "quorbin_ai_lib::jan_search";

// The whole file as UTF-8 text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_utf8(const fs::path& p) {
  auto text = platform::paths::read_whole_file(p);
  if (!text || !platform::text::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::optional<platform::SortedJson> parse(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value instead of a throw, and callers
  // see it as nullopt.
  auto v = platform::SortedJson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace

fs::path config_path_in(const std::optional<fs::path>& home) {
  return home.value_or(fs::path(".")) / ".scrivlo-desktop" / "jan-config.json";
}

fs::path config_path() { return config_path_in(platform::paths::home_dir()); }

std::string get_serper_key_from(const fs::path& file) {
  if (const char* env = std::getenv("SERPER_API_KEY")) {
    // An empty or non-UTF-8 variable does not end the lookup; control falls through to the file.
    std::string_view v(env);
    if (!v.empty() && platform::text::is_valid_utf8(v)) return std::string(v);
  }
  if (!platform::paths::metadata_readable(file)) return {};
  auto text = read_utf8(file);
  if (!text) return {};
  auto config = parse(*text);
  if (!config || !config->is_object()) return {};
  auto it = config->find("serper_api_key");
  if (it == config->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string get_serper_key() { return get_serper_key_from(config_path()); }

std::string config_text(const platform::SortedJson& config) {
  // The default handler throws on invalid UTF-8 inside a string; replace writes U+FFFD there, so a
  // save is not aborted by an odd key.
  return config.dump(2, ' ', /*ensure_ascii=*/false, platform::SortedJson::error_handler_t::replace);
}

std::expected<void, std::string> set_serper_key_at(const fs::path& file, std::string_view key) {
  if (file.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(platform::os_error(ec.value()));
  }

  platform::SortedJson config = platform::SortedJson::object();
  if (platform::paths::metadata_readable(file)) {
    // An unreadable file counts as {}, and text that does not parse to an object leaves config
    // empty; the save then goes ahead with the key as its only member.
    auto parsed = parse(read_utf8(file).value_or("{}"));
    if (parsed && parsed->is_object()) config = std::move(*parsed);
  }
  config["serper_api_key"] = std::string(key);

  // A fresh owner-only file renamed over the old one: a reader never sees half a file, and
  // the result is 0600 whatever the old file's mode was.
  auto written = platform::paths::write_atomic(file, config_text(config), 0600);
  if (!written) return std::unexpected("Không thể lưu config: " + written.error());
  // The creation mode passes through the umask; the stored file is 0600 under any umask.
  if (::chmod(file.c_str(), 0600) != 0)
    return std::unexpected("Không thể lưu config: " + platform::os_error(errno));

  platform::log::info(kTarget, "✅ Serper API key saved to config");
  return {};
}

std::expected<void, std::string> set_serper_key(std::string_view key) {
  return set_serper_key_at(config_path(), key);
}

std::string mask_key(std::string_view key) {
  if (key.empty()) return {};
  if (key.size() <= 8) return "****";
  std::string_view head = platform::text::cut_at_boundary(key, 4);
  // The tail start only moves forward, so a character straddling it is dropped and the tail may be
  // under four bytes. For "abcdefghi" start is 5 and the result is "abcd...fghi".
  std::size_t start = key.size() - 4;
  while (start < key.size() && !platform::text::is_char_boundary(key, start)) ++start;
  std::string out(head);
  out += "...";
  out += key.substr(start);
  return out;
}

SerperKeyStatus get_serper_key_status() {
  // One lookup feeds both fields, so the flag and the masked text describe the same key.
  std::string key = get_serper_key();
  return {!key.empty(), mask_key(key)};
}

}  // namespace jan_search
