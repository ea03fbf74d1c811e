#include "shell/origin.hpp"

#include <fmt/format.h>

#include "platform/url.hpp"

namespace shell {
namespace {

// What no host may hold once its escapes are decoded (the URL standard's forbidden domain
// code points). The parser lets '%', '|' and DEL through, so "a%2541" would be written as
// "a%41", which reads back as "aa". A browser never commits such a host.
bool forbidden_in_host(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b == 0x7F) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  // An IPv6 literal (the parser has checked it and dropped its brackets).
  if (host.find(':') != std::string_view::npos) {
    for (char c : host)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.')) return false;
    return true;
  }
  for (char c : host)
    if (forbidden_in_host(c)) return false;
  return true;
}

std::optional<Origin> read_origin(std::string_view address) {
  auto u = platform::url::parse(address);
  if (!u || !valid_host(u->host)) return std::nullopt;
  return Origin{u->scheme, u->host, u->effective_port(), u->port.has_value()};
}

}  // namespace

std::string Origin::text() const {
  const bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  // The parser keeps an IPv6 host without its brackets; the address needs them.
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (default_port || (port == 0 && !port_given)) return fmt::format("{}://{}", scheme, h);
  return fmt::format("{}://{}:{}", scheme, h, port);
}

std::optional<Origin> origin_of(std::string_view address) {
  auto o = read_origin(address);
  if (!o) return std::nullopt;
  // The parser normalises an IPv4 host before it decodes escapes: "5%35" stays "55", which
  // reads back as "0.0.0.55". An origin is one only if its text reads back as itself.
  auto back = read_origin(o->text());
  if (!back || !(*back == *o)) return std::nullopt;
  return o;
}

bool OriginPolicy::allows(std::string_view address) const {
  auto u = platform::url::parse(address);
  if (!u) return false;
  for (const auto& s : schemes_)
    if (u->scheme == s) return true;
  // The same reading of the address as the refusal message's.
  auto o = origin_of(address);
  if (!o) return false;
  for (const auto& a : allowed_)
    if (a == *o) return true;
  return false;
}

std::vector<std::string> OriginPolicy::webkit_patterns() const {
  std::vector<std::string> out;
  for (const auto& a : allowed_) {
    // IPv6 hosts are kept without brackets by the parser; WebKit wants them bracketed.
    const bool v6 = a.host.find(':') != std::string::npos;
    out.push_back(fmt::format("{}://{}{}{}/*", a.scheme, v6 ? "[" : "", a.host, v6 ? "]" : ""));
  }
  for (const auto& s : schemes_) out.push_back(s + "://*/*");
  return out;
}

}  // namespace shell
