/*
 * Turns the lines of a reply's head, fed one at a time, into a Response, and decodes a body to
 * UTF-8 by its declared charset. HeadReader::feed starts over at each status line, gathers headers
 * and folds, and returns true at the empty line ending a head that is neither interim nor a
 * redirect being followed. finish() then moves the headers out and derives the reason phrase and
 * content length from what was read. Redirect detection, header lookup and the charset search
 * share one case-insensitive name comparison.
 */
#include "platform/http_head.hpp"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "platform/handle.hpp"
#include "platform/text.hpp"

namespace platform::http {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The line without its line end, every CR, LF or NUL left inside it read as a blank (a
// recipient may not keep them in a field, and a bare CR is no line end).
std::string line_text(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  std::string out(line);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
  return out;
}

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
  // The sizes must match first: this form of std::equal reads as many characters of b as a has,
  // and would run past a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return text::ascii_lower(x) == text::ascii_lower(y);
         });
}

bool is_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up are negative and would fail the 0x20 test without
    // this cast.
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

bool is_header_name(std::string_view name) {
  constexpr std::string_view kSigns = "!#$%&'*+-.^_`|~";
  // all_of holds for an empty range, so the empty name needs its own refusal.
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSigns.find(c) != std::string_view::npos;
  });
}

bool HeadReader::is_followed_redirect() const {
  if (!follow_) return false;
  // These three end the transfer's heads even with a Location header; any other 3xx without one is
  // final too.
  if (status_ < 300 || status_ > 399 || status_ == 304 || status_ == 305 || status_ == 306) return false;
  return std::any_of(headers_.begin(), headers_.end(),
                     [](const auto& h) { return same_name(h.first, "location"); });
}

bool HeadReader::feed(std::string_view raw) {
  if (finished_) return false;
  if (raw.starts_with("HTTP/")) {
    // A new reply begins (after a 1xx or a followed redirect).
    headers_.clear();
    status_ = 0;
    if (auto sp = raw.find(' '); sp != std::string_view::npos) {
      std::string_view rest = raw.substr(sp + 1);
      // At most three digits count: "HTTP/1.1 404 Not Found" goes 4, 40, 404. With no digit after
      // the blank the status stays 0.
      for (std::size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
        status_ = status_ * 10 + (rest[i] - '0');
    }
    return false;
  }
  const std::string text = line_text(raw);
  // Only an empty line ends a head; a line of blanks is a fold with nothing in it.
  if (text.empty()) {
    // A head passed over keeps its headers until the next status line clears them, so finish()
    // called before then returns that head.
    if (status_ >= 100 && status_ < 200) return false;
    if (is_followed_redirect()) return false;
    finished_ = true;
    return true;
  }
  const std::string_view line = text;
  // "X: a" followed by "  b" gives the value "a b". With no header to extend yet, the line is read
  // as a header of its own.
  if (is_blank(line.front()) && !headers_.empty()) {
    // The continuation is trimmed as a value is, and joins the value with one blank.
    const std::string_view more = trim_blanks(line);
    auto& value = headers_.back().second;
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value += more;
    }
    return false;
  }
  // Only the first colon splits, so "Host: a:80" keeps "a:80" whole; a line with no colon is
  // dropped.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  headers_.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                        std::string(trim_blanks(line.substr(colon + 1))));
  return false;
}

Response HeadReader::finish() {
  finished_ = true;
  Response head;
  head.status = status_;
  head.reason = std::string(reason_phrase(status_));
  head.headers = std::move(headers_);
  // A moved-from vector has no promised content; clearing makes it surely empty.
  headers_.clear();
  if (auto cl = head.header("content-length")) head.content_length = parse_content_length(*cl);
  return head;
}

std::optional<std::uint64_t> parse_content_length(std::string_view v) {
  v = trim_blanks(v);
  // Nineteen nines still fit in 64 unsigned bits while twenty digits may not, so the sum below
  // cannot overflow. Leading zeros count towards the limit.
  if (v.empty() || v.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::string charset_of(std::string_view content_type) {
  std::size_t pos = 0;
  while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
    // Steps past the semicolon, so the media type is skipped and the next find cannot return the
    // same position.
    ++pos;
    std::string_view param = content_type.substr(pos);
    if (auto end = param.find(';'); end != std::string_view::npos) param = param.substr(0, end);
    auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!same_name(trim_blanks(param.substr(0, eq)), "charset")) continue;
    std::string_view value = trim_blanks(param.substr(eq + 1));
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    std::string out;
    for (char c : value) out.push_back(text::ascii_lower(c));
    return out;
  }
  return {};
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) return v;
  }
  return std::nullopt;
}

std::string Response::text() const {
  std::string charset;
  if (auto ct = header("content-type")) charset = charset_of(*ct);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return text::lossy_utf8(body);
  // These labels name windows-1252 on the web.
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "l1" || charset == "iso8859-1" ||
      charset == "us-ascii" || charset == "ascii" || charset == "iso_8859-1" || charset == "cp1252") {
    charset = "windows-1252";
  }
  UErrorCode status = U_ZERO_ERROR;
  c_ptr<UConverter, ucnv_close> owned(ucnv_open(charset.c_str(), &status));
  // A charset ICU cannot open falls back to reading the body as UTF-8.
  if (U_FAILURE(status) || !owned) return text::lossy_utf8(body);
  UConverter* conv = owned.get();
  status = U_ZERO_ERROR;
  ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  // ICU calls return at once when handed a failed status, so it is reset before the conversion.
  status = U_ZERO_ERROR;
  icu::UnicodeString u(body.data(), static_cast<int32_t>(body.size()), conv, status);
  if (U_FAILURE(status)) return text::lossy_utf8(body);
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace platform::http
