#include "shell/origin.hpp"

#include <fmt/format.h>

#include "platform/url.hpp"

namespace shell {

std::string Origin::text() const {
  const bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  // The parser keeps an IPv6 host without its brackets; the address needs them.
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (default_port || (port == 0 && !port_given)) return fmt::format("{}://{}", scheme, h);
  return fmt::format("{}://{}:{}", scheme, h, port);
}

std::optional<Origin> origin_of(std::string_view address) {
  auto u = platform::url::parse(address);
  if (!u || u->host.empty()) return std::nullopt;
  return Origin{u->scheme, u->host, u->effective_port(), u->port.has_value()};
}

bool OriginPolicy::allows(std::string_view address) const {
  auto u = platform::url::parse(address);
  if (!u) return false;
  for (const auto& s : schemes_)
    if (u->scheme == s) return true;
  if (u->host.empty()) return false;
  const Origin o{u->scheme, u->host, u->effective_port()};
  for (const auto& a : allowed_)
    if (a == o) return true;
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
