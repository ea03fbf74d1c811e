#pragma once
// Text helpers over UTF-8 (ICU for the Unicode properties).
// Threads: any; no shared state.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

bool is_valid_utf8(std::string_view bytes);
// Every invalid sequence becomes U+FFFD (maximal-subpart rule, like the WHATWG decoder).
std::string lossy_utf8(std::string_view bytes);

// Decodes a byte stream piece by piece; a character split across pieces is joined.
class Utf8StreamDecoder {
 public:
  // Returns the text decodable so far; an incomplete trailing sequence is held back.
  std::string push(std::string_view piece);
  // Flushes what is held back (an incomplete sequence becomes U+FFFD).
  std::string finish();

 private:
  std::string pending_;
};

// Full Unicode lower-casing (e.g. "İ" -> "i̇", "ẞ" -> "ß").
std::string to_lower(std::string_view s);
// An ASCII letter lowered, any other byte kept: for the names of protocols (schemes, header
// names, charsets), which are ASCII and case-insensitive by their own rules.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Unicode White_Space trimming.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
bool is_alphanumeric(char32_t c);

// Decodes valid UTF-8 into code points (invalid bytes become U+FFFD).
std::u32string to_u32(std::string_view s);
// The code point at byte `i` (i < s.size()), moving `i` past it; bytes that are not UTF-8
// give U+FFFD and move `i` past their maximal subpart, at least one byte.
char32_t next_char(std::string_view s, std::size_t& i);
std::string from_u32(std::u32string_view s);
void append_utf8(std::string& out, char32_t c);

// Longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_at_boundary(std::string_view s, std::size_t max_bytes);
// Whether byte index `i` is a character boundary (0 and size() are).
bool is_char_boundary(std::string_view s, std::size_t i);

// A value from outside as an error text quotes it: at most kQuoteLimit bytes (cut on a
// character boundary), followed by "…" when it was cut, so a 50 MB argument does not come
// back whole in its error.
inline constexpr std::size_t kQuoteLimit = 256;
std::string quote_limit(std::string_view s);

// The debug form of a text as the logs show it: quoted, with \" \\ \n \r \t \0 and
// \u{..} escapes for other control characters.
std::string debug_quote(std::string_view s);

// Bytes of UTF-8 text that a reply carries at most, before the notice.
inline constexpr std::size_t kTextCap = 200000;
// Appended to a text that was cut (49 bytes).
inline constexpr std::string_view kTruncationNotice = "\n\n[... Nội dung bị cắt ngắn do quá dài]";

// The text unchanged when it has at most `max_bytes` bytes; else its longest prefix of at
// most `max_bytes` bytes that ends on a character boundary, followed by the notice.
std::string truncate_utf8(std::string_view text, std::size_t max_bytes);

// The text up to its first line feed, without one carriage return right before it.
std::string_view first_line(std::string_view text);

// The last `n` lines of a text joined with `separator`; lines end at a line feed, with one
// carriage return before it dropped, and a final line feed starts no empty line.
std::string join_last_lines(std::string_view text, std::size_t n, std::string_view separator);

}  // namespace platform::text
