/*
 * Decodes, trims, cuts, quotes and re-encodes UTF-8 text that may hold invalid bytes, without
 * failing on them. Decoding rests on decode_at, which classifies one sequence and tells its caller
 * how far to move. The stream decoder keeps a sequence split between two pieces in pending_, so
 * finish has to follow the last push or that tail is lost. Size limits count bytes, and
 * cut_at_boundary moves a cut back so that it does not split a character. ICU supplies the
 * character properties and the lower-casing of non-ASCII text.
 */
#include "platform/text.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <vector>

namespace platform::text {
namespace {

// Incomplete means the input ended while the bytes so far were still a valid prefix, so more input
// could complete it; Invalid cannot be repaired by more bytes.
enum class Step { Ok, Invalid, Incomplete };

struct Decoded {
  Step step;
  std::size_t len;  // bytes consumed (for Invalid: the maximal subpart, at least 1)
  // U+FFFD unless the step is Ok, which lets next_cp return it unchecked.
  char32_t cp;
};

// Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative.
constexpr unsigned char u8(char c) { return static_cast<unsigned char>(c); }

// One step of UTF-8 decoding at `i`. Ranges follow Unicode table 3-7, so an invalid
// sequence consumes exactly its maximal subpart.
Decoded decode_at(std::string_view s, std::size_t i) {
  // Callers must pass i < s.size(); there is no check here.
  const unsigned char b0 = u8(s[i]);
  if (b0 < 0x80) return {Step::Ok, 1, b0};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // The narrowed bounds apply to the second byte only: E0 and F0 refuse overlong forms, ED
    // refuses surrogates, and F4 refuses values above U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {Step::Invalid, 1, 0xFFFD};
  }
  std::size_t j = 1;
  for (; j <= need; ++j) {
    if (i + j >= s.size()) return {Step::Incomplete, j, 0xFFFD};
    const unsigned char b = u8(s[i + j]);
    if (b < lo || b > hi) return {Step::Invalid, j, 0xFFFD};
    // Later bytes have the full continuation range again. For E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {Step::Ok, need + 1, cp};
}

// Decodes `s` into `out`; returns the byte index where an incomplete tail starts (or
// s.size()) when `hold_tail` is set, otherwise the tail becomes U+FFFD.
std::size_t decode_into(std::string_view s, std::string& out, bool hold_tail) {
  std::size_t i = 0;
  std::size_t run = 0;  // start of the current run of valid bytes
  while (i < s.size()) {
    if (u8(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto d = decode_at(s, i);
    if (d.step == Step::Ok) {
      i += d.len;
      continue;
    }
    // Valid bytes are copied a run at a time. For "a", FF, "b" this appends "a", then U+FFFD, and
    // run restarts at 2.
    out.append(s.substr(run, i - run));
    // The valid text before the tail is already in out, so the caller must keep only the bytes
    // from i on.
    if (d.step == Step::Incomplete && hold_tail) return i;
    out.append("\xEF\xBF\xBD");
    i += d.len;
    run = i;
  }
  out.append(s.substr(run, i - run));
  return s.size();
}

// Next code point at `i` (invalid bytes give U+FFFD of the subpart's length).
char32_t next_cp(std::string_view s, std::size_t& i) {
  auto d = decode_at(s, i);
  i += d.len;
  return d.cp;
}

// Start of the code point that ends at `end` (end > 0).
std::size_t prev_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  std::size_t back = 0;
  // A character has at most three continuation bytes, so stepping back further could not find its
  // lead byte.
  while (i > 0 && back < 3 && (u8(s[i]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  // Only accept the step back if it forms one valid character ending exactly at `end`.
  auto d = decode_at(s, i);
  // If no valid character ends here, the last byte counts alone, so a caller walking backwards
  // still advances.
  if (d.step == Step::Ok && i + d.len == end) return i;
  return end - 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (u8(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    auto d = decode_at(bytes, i);
    if (d.step != Step::Ok) return false;
    i += d.len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  decode_into(bytes, out, false);
  return out;
}

std::string Utf8StreamDecoder::push(std::string_view piece) {
  std::string out;
  if (pending_.empty()) {
    std::size_t held = decode_into(piece, out, true);
    // At most three bytes stay behind, the longest unfinished prefix. E2 82 is held, and a
    // following AC then yields the whole character.
    pending_.assign(piece.substr(held));
    return out;
  }
  pending_.append(piece);
  std::size_t held = decode_into(pending_, out, true);
  pending_.erase(0, held);
  return out;
}

std::string Utf8StreamDecoder::finish() {
  std::string out;
  // What is pending is a single unfinished sequence, so it becomes one U+FFFD; empty pending gives
  // an empty string.
  decode_into(pending_, out, false);
  pending_.clear();
  return out;
}

std::string to_lower(std::string_view s) {
  // ASCII maps to ASCII under the root locale's rules; most names are ASCII.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  // ICU gets valid UTF-8 only, so invalid bytes turn into U+FFFD by the same subpart rule as
  // elsewhere here.
  const std::string valid = is_valid_utf8(s) ? std::string(s) : lossy_utf8(s);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }
// Wider than decimal digits: letter numbers such as Roman numerals and other numbers such as
// fractions count too.
bool is_numeric(char32_t c) {
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto d = decode_at(s, i);
    // An invalid byte ends the trimming and stays in the result, which is a view into the caller's
    // buffer.
    if (d.step != Step::Ok || !is_white_space(d.cp)) break;
    i += d.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = prev_start(s, end);
    auto d = decode_at(s, start);
    if (d.step != Step::Ok || start + d.len != end || !is_white_space(d.cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // Each code point consumes at least one byte, so the byte count is an upper bound.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) out.push_back(next_cp(s, i));
  return out;
}

char32_t next_char(std::string_view s, std::size_t& i) { return next_cp(s, i); }

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF have no UTF-8 form, so they are replaced to keep the
  // output valid.
  if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
  if (c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

bool is_char_boundary(std::string_view s, std::size_t i) {
  // Both ends count as boundaries, even if the text starts with a stray continuation byte; past
  // the end does not.
  if (i == 0 || i == s.size()) return true;
  if (i > s.size()) return false;
  return (u8(s[i]) & 0xC0) != 0x80;
}

std::string quote_limit(std::string_view s) {
  if (s.size() <= kQuoteLimit) return std::string(s);
  // The ellipsis comes on top of the limit, so the result can exceed kQuoteLimit bytes.
  return std::string(cut_at_boundary(s, kQuoteLimit)) + "\u2026";
}

std::string_view cut_at_boundary(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // With "a" followed by E2 82 AC and a limit of 3, i steps from 3 to 1 and only "a" is kept.
  std::size_t i = max_bytes;
  while (i > 0 && !is_char_boundary(s, i)) --i;
  return s.substr(0, i);
}

namespace {
// Characters shown as they are in the debug form; the rest are escaped.
bool is_printable(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    case U_SPACE_SEPARATOR:
      // Only the ASCII space is shown; others, such as U+00A0, are escaped because they would look
      // the same.
      return c == U' ';
    default:
      return true;
  }
}
}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = next_cp(s, i);
    switch (c) {
      case U'"':
        out += "\\\"";
        // Inside the switch, continue moves the outer loop to the next character and skips the
        // general handling below.
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) || !is_printable(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      append_utf8(out, c);
    }
  }
  out.push_back('"');
  return out;
}

std::string truncate_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  const std::string_view kept = cut_at_boundary(text, max_bytes);
  std::string out;
  // max_bytes limits the kept text alone; the notice is added beyond it.
  out.reserve(kept.size() + kTruncationNotice.size());
  out.append(kept);
  out.append(kTruncationNotice);
  return out;
}

std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  // A '\r' is dropped only where a '\n' follows: "a\r\n" gives "a", but "a\r" stays whole.
  if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string join_last_lines(std::string_view text, std::size_t n, std::string_view separator) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::string_view line = first_line(text);
    lines.push_back(line);
    const auto nl = text.find('\n');
    // Text ending in a newline adds no empty last line: "a\nb\n" gives two lines.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // When n is 0, from equals the line count and the result is empty.
  const std::size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += separator;
    out += lines[i];
  }
  return out;
}

}  // namespace platform::text
