#pragma once
// The pure part of the HTTP client: what goes into a request's header lines, and the head of
// a reply read from the lines libcurl hands over (status lines, header lines, folds, the
// content length, the charset). No I/O, so the fuzz targets can feed it anything.
#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace platform::http {

// Reads the heads of one transfer: those of interim (1xx) replies and of followed redirects
// are passed over, and the head of the final reply is kept. Not thread-safe; one per transfer.
class HeadReader {
 public:
  explicit HeadReader(bool follows_redirects) : follow_(follows_redirects) {}

  // One line as libcurl hands it to the header callback, its line end included. True when it
  // is the blank line that ends the final reply's head; then take that head with finish().
  // Lines after it (trailers) change nothing.
  bool feed(std::string_view line);

  // The status of the reply being read: 0 before its status line.
  int status() const { return status_; }
  void set_status(int status) { status_ = status; }
  // The final reply's head has ended: by its blank line, or by finish().
  bool finished() const { return finished_; }

  // The final reply's head as read so far, also when the body or the end of the transfer
  // comes before the blank line: status and its reason phrase, headers, content length.
  // Once; later lines are passed over.
  Response finish();

 private:
  bool is_followed_redirect() const;

  bool follow_;
  bool finished_ = false;
  int status_ = 0;
  Headers headers_;
};

// Header names (and methods) compare without regard to ASCII case.
bool same_name(std::string_view a, std::string_view b);

// A Content-Length value: digits only (blanks around them allowed), at most 19 of them.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// The charset parameter of a Content-Type value, lower-cased; empty when none.
std::string charset_of(std::string_view content_type);

}  // namespace platform::http
