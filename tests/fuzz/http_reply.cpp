// The heads of a transfer's replies as libcurl hands them over, line by line: status lines,
// header lines, folds, interim replies and redirects, then the final reply's body. The first
// byte says whether redirects are followed. A value handed on never holds a line break or
// blanks at its ends; a header set twice is found by its first value; a content length is
// digits only; the head does not depend on the kind of line end; the text is UTF-8.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "platform/http_head.hpp"
#include "platform/text.hpp"

namespace http = platform::http;

namespace {

bool has_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }
bool blank_at_ends(std::string_view s) {
  return !s.empty() && (s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t');
}
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Lines split after each LF, as libcurl cuts them; the last may have no line end.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    const std::size_t n = lf == text.npos ? text.size() : lf + 1;
    out.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

struct Read {
  http::Response head;
  bool ended_by_blank_line = false;
  std::size_t used = 0;  // lines up to and with the one that ended the head
};

Read read(const std::vector<std::string>& lines, bool follow) {
  http::HeadReader reader(follow);
  Read r;
  for (const auto& line : lines) {
    ++r.used;
    if (reader.feed(line)) {
      r.ended_by_blank_line = true;
      break;
    }
  }
  FUZZ_EXPECT(r.ended_by_blank_line == reader.finished());
  // Trailers, or whatever follows: the head has ended, nothing more is read into it.
  for (std::size_t i = r.used; i < lines.size(); ++i) FUZZ_EXPECT(!reader.feed(lines[i]));
  r.head = reader.finish();
  FUZZ_EXPECT(reader.finished());
  for (std::size_t i = r.used; i < lines.size(); ++i) FUZZ_EXPECT(!reader.feed(lines[i]));
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool follow = data[0] & 1;
  const std::string_view text = fuzz::text_of(data + 1, size - 1);
  std::vector<std::string> lines;
  for (auto l : lines_of(text)) lines.emplace_back(l);

  const Read r = read(lines, follow);
  const http::Response& head = r.head;

  FUZZ_EXPECT(head.status >= 0 && head.status <= 999);
  FUZZ_EXPECT(head.reason == http::reason_phrase(head.status));
  if (r.ended_by_blank_line) {
    // An interim reply or a redirect being followed is never the one handed on.
    FUZZ_EXPECT(head.status < 100 || head.status >= 200);
    const bool redirect = head.status >= 300 && head.status <= 399 && head.status != 304 &&
                          head.status != 305 && head.status != 306 && head.header("location");
    FUZZ_EXPECT(!(follow && redirect));
  }

  // Only lines of the head itself make headers: none after the line that ended it.
  const auto with_colon = static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(r.used),
                    [](const std::string& l) { return l.find(':') != l.npos; }));
  FUZZ_EXPECT(head.headers.size() <= with_colon);
  for (const auto& [name, value] : head.headers) {
    FUZZ_EXPECT(!has_break(name) && !has_break(value));
    FUZZ_EXPECT(!blank_at_ends(name) && !blank_at_ends(value));
    FUZZ_EXPECT(name.find(':') == std::string::npos);
    // Set twice or more: the first value is the one found, whatever the case of the name.
    const auto first = std::find_if(head.headers.begin(), head.headers.end(),
                                    [&](const auto& h) { return http::same_name(h.first, name); });
    FUZZ_EXPECT(head.header(name) == first->second);
  }

  // The length is the first Content-Length, and only when that is 1 to 19 digits.
  if (auto declared = head.header("content-length")) {
    if (!declared->empty() && declared->size() <= 19 && all_digits(*declared)) {
      FUZZ_EXPECT(head.content_length.has_value());
      FUZZ_EXPECT(std::to_string(*head.content_length) ==
                  declared->substr(std::min(declared->find_first_not_of('0'), declared->size() - 1)));
    } else {
      FUZZ_EXPECT(!head.content_length.has_value());
    }
  } else {
    FUZZ_EXPECT(!head.content_length.has_value());
  }
  for (const auto& line : lines) {
    if (auto n = http::parse_content_length(line)) {
      FUZZ_EXPECT(std::to_string(*n).size() <= line.size());
      FUZZ_EXPECT(line.find_first_not_of(" \t0123456789") == std::string::npos);
    }
  }

  // CR LF and LF alone end a line alike.
  std::vector<std::string> lf_lines = lines;
  for (auto& l : lf_lines) {
    if (l.ends_with("\r\n")) l.replace(l.size() - 2, 2, "\n");
  }
  const Read lf = read(lf_lines, follow);
  FUZZ_EXPECT(lf.ended_by_blank_line == r.ended_by_blank_line);
  FUZZ_EXPECT(lf.head.status == head.status && lf.head.headers == head.headers);

  // What follows the head is its body, decoded by the declared charset.
  http::Response reply = head;
  for (std::size_t i = r.used; i < lines.size(); ++i) reply.body += lines[i];
  FUZZ_EXPECT(platform::text::is_valid_utf8(reply.text()));
  if (auto type = head.header("content-type")) {
    const std::string charset = http::charset_of(*type);
    FUZZ_EXPECT(charset.find(';') == std::string::npos);
    FUZZ_EXPECT(std::none_of(charset.begin(), charset.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
  }
  return 0;
}
