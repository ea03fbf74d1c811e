#pragma once
// The engine's configuration file jan-config.json in the data folder and the search key in it.
// Nothing is cached: every call resolves the path and reads the environment and the file afresh.
// Threads: any, without a lock: a write replaces the whole file, so the last writer wins.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/decode.hpp"
#include "platform/json.hpp"

namespace jan_search {

// home/.scrivlo-desktop/jan-config.json; "." stands in for a missing home folder.
std::filesystem::path config_path();
std::filesystem::path config_path_in(const std::optional<std::filesystem::path>& home);

// SERPER_API_KEY when set, valid UTF-8 and not empty; else serper_api_key of the file.
// The empty text means no key. Never fails.
std::string get_serper_key();
// Same lookup over an explicit file (the environment still comes first).
std::string get_serper_key_from(const std::filesystem::path& file);

// Stores the key (unchanged, even empty) and keeps every other member of the file.
// Errors: the OS text alone when the folder cannot be made; "Không thể lưu config: {}".
std::expected<void, std::string> set_serper_key(std::string_view key);
std::expected<void, std::string> set_serper_key_at(const std::filesystem::path& file, std::string_view key);

// The written form: pretty-printed, two blanks per level, keys in byte order, no final newline.
std::string config_text(const platform::SortedJson& config);

struct SerperKeyStatus {
  bool has_key = false;
  std::string masked;
};

// First four bytes, "...", last four bytes for 9 bytes or more (cuts on character
// boundaries inside the kept parts); "****" for 1 to 8 bytes; "" for none.
std::string mask_key(std::string_view key);
SerperKeyStatus get_serper_key_status();

}  // namespace jan_search

PLATFORM_RECORD(jan_search::SerperKeyStatus, has_key, masked);
