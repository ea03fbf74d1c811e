#pragma once
// The code-file store's records: one JSON file "<id>.json" per code file in the store folder.
// Threads: any; no shared state.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/decode.hpp"
#include "platform/json.hpp"

namespace code_files_local {

struct LocalCodeFile {
  std::string id;
  std::string name;
  std::string language;
  std::string code;
  std::string created_at;
  std::string updated_at;
};

struct LocalCodeFileMeta {
  std::string id;
  std::string name;
  std::string language;
  std::string created_at;
  std::string updated_at;
  std::uint64_t size_bytes = 0;
};

struct SaveLocalFileRequest {
  std::optional<std::string> id;
  std::string name;
  std::string language;
  std::string code;
};

// "<microseconds since 1970 in hex>-<32 random bits in hex>", lower case, no leading zeros.
std::string new_id();
// The same form from given parts (a clock before 1970 gives micros 0).
std::string format_id(std::uint64_t micros, std::uint32_t random);

// Current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string now_iso();
// The same form for whole seconds since 1970.
std::string iso_from_secs(std::uint64_t secs);

// An id names a record file only when the file lies directly in the store folder.
bool is_valid_id(std::string_view id);

// The stored text: two-space pretty JSON in field order, no trailing newline. Fails only on
// text that is not UTF-8.
std::expected<std::string, std::string> record_text(const LocalCodeFile& f);
// Reads a record file's bytes: UTF-8, one JSON value, object (six string keys, others
// ignored) or array of six strings.
std::expected<LocalCodeFile, std::string> parse_record(std::string_view bytes);

LocalCodeFileMeta meta_of(const LocalCodeFile& f, std::uint64_t size_bytes);

}  // namespace code_files_local

PLATFORM_RECORD(code_files_local::LocalCodeFile, id, name, language, code, created_at, updated_at);
PLATFORM_RECORD(code_files_local::LocalCodeFileMeta, id, name, language, created_at, updated_at, size_bytes);
PLATFORM_RECORD(code_files_local::SaveLocalFileRequest, id, name, language, code);
