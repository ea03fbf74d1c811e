/*
 * Builds the ids, UTC timestamps and JSON text of code-file records, and reads such text back.
 * Writing lays the JSON out by hand, so its spacing and field order are fixed here; reading checks
 * the raw bytes first and leaves the rest to the platform decoder. Nothing here opens a file or
 * keeps state between calls: the clock and the random source are the only outside inputs.
 */
#include "code_files_local/store.hpp"

#include <fmt/format.h>

#include <chrono>

#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace code_files_local {
namespace {

bool is_leap(std::uint64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Whole units since 1970; a clock set before it counts as 0.
template <class Unit>
std::uint64_t since_epoch() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto n = std::chrono::duration_cast<Unit>(d).count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// Relies on the caller having checked that the text is UTF-8: bytes from 0x80 up are copied as
// they are. The loop variable is unsigned so that those bytes do not turn negative and pass for
// control characters.
void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

// For example, micros 255 and random 16 give "ff-10".
std::string format_id(std::uint64_t micros, std::uint32_t random) {
  return fmt::format("{:x}-{:x}", micros, random);
}

std::string new_id() {
  const auto micros = since_epoch<std::chrono::microseconds>();
  return format_id(micros, static_cast<std::uint32_t>(platform::crypto::random_u64() & 0xffffffffu));
}

std::string iso_from_secs(std::uint64_t s) {
  const std::uint64_t second = s % 60, minute = (s / 60) % 60, hour = (s / 3600) % 24;
  std::uint64_t days = s / 86400;
  std::uint64_t year = 1970;
  for (;;) {
    const std::uint64_t len = is_leap(year) ? 366 : 365;
    if (days < len) break;
    days -= len;
    ++year;
  }
  // Here `days` is the zero-based day within `year`. Day 59 of 1970 loses 31 for January and 28
  // for February, which leaves month index 2 and day 0, printed as 03-01.
  const std::uint64_t month_len[12] = {31, is_leap(year) ? 29u : 28u, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::uint64_t month = 0;
  // The bound of 11 keeps the index inside the table; what is left then belongs to December.
  while (month < 11 && days >= month_len[month]) {
    days -= month_len[month];
    ++month;
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month + 1, days + 1, hour, minute, second);
}

std::string now_iso() { return iso_from_secs(since_epoch<std::chrono::seconds>()); }

bool is_valid_id(std::string_view id) {
  // A NUL would cut the path short in the system call, so it is refused like '/'.
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

std::expected<std::string, std::string> record_text(const LocalCodeFile& f) {
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"id", &f.id},
      {"name", &f.name},
      {"language", &f.language},
      {"code", &f.code},
      {"created_at", &f.created_at},
      {"updated_at", &f.updated_at},
  };
  std::string out = "{\n";
  bool first = true;
  for (const auto& [key, value] : fields) {
    // One bad field fails the whole record, so no partial text reaches the caller.
    if (!platform::text::is_valid_utf8(*value))
      return std::unexpected(fmt::format("invalid UTF-8 in field `{}`", key));
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    append_json_string(out, key);
    out += ": ";
    append_json_string(out, *value);
  }
  out += "\n}";
  return out;
}

std::expected<LocalCodeFile, std::string> parse_record(std::string_view bytes) {
  if (!platform::text::is_valid_utf8(bytes))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  // The JSON library would skip a byte-order mark; it is no white space, so no record.
  if (bytes.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(std::string("expected value at line 1 column 1"));
  return platform::decode::parse_record<LocalCodeFile>(bytes);
}

LocalCodeFileMeta meta_of(const LocalCodeFile& f, std::uint64_t size_bytes) {
  return {f.id, f.name, f.language, f.created_at, f.updated_at, size_bytes};
}

}  // namespace code_files_local
