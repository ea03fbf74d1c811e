#pragma once
// Which pages may call the program's commands: exact origins (scheme, host and port), never
// prefixes, so "https://app.example.com.evil.test" is not "https://app.example.com". GTK-free.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct Origin {
  std::string scheme;       // lower case
  std::string host;         // lower case
  std::uint16_t port;       // effective port (the scheme's default when none is given)
  bool port_given = false;  // written out in the address (port 0 is a port then)
  bool operator==(const Origin& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
  std::string text() const;  // "scheme://host[:port]", an IPv6 host in brackets
};

// The origin of an absolute address; none when it does not parse, has no host, or has a host
// that no browser would commit (one that holds '%', '|' or a control once decoded, or that
// reads back as another host), so that its text always names the same origin.
std::optional<Origin> origin_of(std::string_view address);

class OriginPolicy {
 public:
  void allow(Origin o) { allowed_.push_back(std::move(o)); }
  // Allows every page of a scheme the shell serves itself (e.g. "quorbin").
  void allow_scheme(std::string scheme) { schemes_.push_back(std::move(scheme)); }
  bool allows(std::string_view address) const;
  // Patterns for WebKit's user-script allow list ("scheme://host/*"); WebKit ignores the
  // port there, which is why allows() is checked on every message as well.
  std::vector<std::string> webkit_patterns() const;

 private:
  std::vector<Origin> allowed_;
  std::vector<std::string> schemes_;
};

}  // namespace shell
