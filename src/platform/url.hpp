#pragma once
// Absolute URL parsing (libcurl's URL API) and percent-encoding.
// Threads: any; no shared state.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::url {

struct Url {
  std::string scheme;                 // lower case
  std::string host;                   // lower case; IPv6 without brackets
  std::optional<std::uint16_t> port;  // explicit port, if any
  std::string path;                   // "/" when empty
  std::string query;                  // without "?"
  std::string fragment;
  std::uint16_t effective_port() const;  // explicit, else the scheme's default (80/443, 0 when unknown)
  // "scheme://host[:port]" with the default port left out; '%' and control bytes of the host
  // as escapes.
  std::string origin() const;
};

// Parses an absolute URL; the empty text and relative references are errors.
std::expected<Url, std::string> parse(std::string_view text);

// The value of a hexadecimal digit (either case), or -1.
int hex_digit(char c);

// Every byte except A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex).
std::string percent_encode(std::string_view s);
// %XX sequences become bytes; "+" is kept as is. Malformed escapes are kept literally.
std::string percent_decode(std::string_view s);

}  // namespace platform::url
