/*
 * Splits an absolute URL into its parts through libcurl's URL handle, builds origins from the
 * result, and escapes or unescapes bytes as %XX. Parsing first rejects text without a written
 * scheme, lets curl take the URL apart, then reads each part back through one helper and
 * normalises it. The origin and default port compare the scheme with lower-case names, so they
 * rely on the lower-casing done while parsing. Failures come back as error texts in the
 * std::expected.
 */
#include "platform/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "platform/handle.hpp"
#include "platform/text.hpp"

namespace platform::url {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = text::ascii_lower(c);
  return s;
}

// The part's text, empty when the URL has none.
std::expected<std::string, std::string> part(CURLU* h, CURLUPart which, unsigned flags = 0) {
  // curl allocates the text it hands out, so the owner below frees it with curl_free on every
  // return path. The pointer stays null when the part is absent.
  char* raw = nullptr;
  CURLUcode rc = curl_url_get(h, which, &raw, flags);
  c_ptr<char, curl_free> owned(raw);
  if (rc == CURLUE_OK) return std::string(raw ? raw : "");
  // Absence is reported by curl as an error code of its own; these codes turn into an empty string
  // so that only real failures stop the parse.
  switch (rc) {
    case CURLUE_NO_HOST:
    case CURLUE_NO_PORT:
    case CURLUE_NO_QUERY:
    case CURLUE_NO_FRAGMENT:
    case CURLUE_NO_USER:
    case CURLUE_NO_PASSWORD:
    case CURLUE_NO_OPTIONS:
    case CURLUE_NO_ZONEID:
      return std::string();
    default:
      return std::unexpected(std::string(curl_url_strerror(rc)));
  }
}

}  // namespace

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::uint16_t Url::effective_port() const {
  // An explicit port wins, even one equal to 0, which is also the result for an unknown scheme
  // without a port.
  if (port) return *port;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

namespace {
// `c` as a %XX escape.
void append_escape(std::string& out, unsigned char c) {
  // The high four bits pick the first digit and the low four the second: 0x2F gives "%2F". The
  // unsigned parameter keeps both indexes within 0 to 15.
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}
}  // namespace

std::string Url::origin() const {
  std::string out = scheme + "://";
  // Only an IPv6 address is expected to hold a colon; its brackets, stripped by parse, return here
  // so the colons can't be read as the start of a port.
  if (host.find(':') != std::string::npos) {
    out += "[" + host + "]";
  } else {
    // A host decoded from escapes may hold '%' (which would start an escape) or DEL (which
    // is refused as written); both go back as escapes, so the origin reads back as the host.
    for (char ch : host) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '%' || c < 0x20 || c == 0x7F) {
        append_escape(out, c);
      } else {
        out.push_back(ch);
      }
    }
  }
  if (port) {
    // A port is dropped only under its own scheme: "https" with 443 loses it, "http" with 443
    // keeps ":443".
    const bool is_default = (*port == 80 && (scheme == "http" || scheme == "ws")) ||
                            (*port == 443 && (scheme == "https" || scheme == "wss")) ||
                            (*port == 21 && scheme == "ftp");
    if (!is_default) out += ":" + std::to_string(*port);
  }
  return out;
}

std::expected<Url, std::string> parse(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty URL"));
  c_ptr<CURLU, curl_url_cleanup> h(curl_url());
  if (!h) return std::unexpected(std::string("out of memory"));
  const std::string s(text);
  // curl reads a C string, so an embedded NUL would silently cut the URL short.
  if (s.find('\0') != std::string::npos) return std::unexpected(std::string("Bad URL"));
  // The scheme must be written out: curl would otherwise take a relative reference for a
  // host name.
  auto colon = s.find(':');
  if (colon == std::string::npos || colon == 0)
    return std::unexpected(std::string("relative URL without a base"));
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = s[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::unexpected(std::string("relative URL without a base"));
  }
  // The flag lets through schemes that curl has no transfer support for, so custom schemes parse
  // too.
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  Url u;
  auto scheme = part(h.get(), CURLUPART_SCHEME);
  if (!scheme) return std::unexpected(scheme.error());
  u.scheme = lower(*scheme);
  auto host = part(h.get(), CURLUPART_HOST);
  if (!host) return std::unexpected(host.error());
  u.host = lower(*host);
  if (u.host.size() >= 2 && u.host.front() == '[' && u.host.back() == ']')
    u.host = u.host.substr(1, u.host.size() - 2);
  auto port = part(h.get(), CURLUPART_PORT);
  if (!port) return std::unexpected(port.error());
  if (!port->empty()) {
    unsigned long p = 0;
    for (char c : *port) {
      if (c < '0' || c > '9')
        return std::unexpected(std::string("Port number was not a decimal number between 0 and 65535"));
      p = p * 10 + static_cast<unsigned long>(c - '0');
      // Checking after each digit keeps the sum small however long the text is: "65536" reaches
      // 6553, then 65536, and is refused.
      if (p > 65535)
        return std::unexpected(std::string("Port number was not a decimal number between 0 and 65535"));
    }
    u.port = static_cast<std::uint16_t>(p);
  }
  auto path = part(h.get(), CURLUPART_PATH);
  if (!path) return std::unexpected(path.error());
  u.path = path->empty() ? "/" : *path;
  auto query = part(h.get(), CURLUPART_QUERY);
  if (!query) return std::unexpected(query.error());
  u.query = *query;
  auto fragment = part(h.get(), CURLUPART_FRAGMENT);
  if (!fragment) return std::unexpected(fragment.error());
  u.fragment = *fragment;
  return u;
}

std::string percent_encode(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative; the cast makes them 128 to 255.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" stays literal. "%41" gives 4 * 16 +
    // 1 = 65, "A".
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      // Together with the loop's own step this passes the whole escape; output is never decoded
      // again, so "%2541" becomes "%41".
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace platform::url
