// Addresses as arbitrary text: URL parsing, origins and the origin rule of the bridge.
// An origin written out (as the refusal message names it) must parse back as the same
// origin, and a policy that allows an origin must allow the address it came from.
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "platform/url.hpp"
#include "shell/origin.hpp"

namespace url = platform::url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);

  FUZZ_EXPECT(url::percent_decode(url::percent_encode(text)) == text);

  auto u = url::parse(text);
  if (u) {
    FUZZ_EXPECT(!u->scheme.empty());
    FUZZ_EXPECT(!u->path.empty());
    if (!u->host.empty()) {
      // The first parse keeps the host as written once decoded ("%32" -> "2"); parsing that
      // again normalises it ("0.0.0.2"). From then on the written origin must be stable.
      auto back = url::parse(u->origin());
      FUZZ_EXPECT(back.has_value());
      FUZZ_EXPECT(back->scheme == u->scheme);
      FUZZ_EXPECT(back->effective_port() == u->effective_port());
      auto again = url::parse(back->origin());
      FUZZ_EXPECT(again.has_value());
      FUZZ_EXPECT(again->host == back->host && again->origin() == back->origin());
    }
  }

  auto o = shell::origin_of(text);
  if (o) {
    const std::string written = o->text();
    auto back = shell::origin_of(written);
    FUZZ_EXPECT(back.has_value());
    FUZZ_EXPECT(*back == *o);
    shell::OriginPolicy policy;
    policy.allow(*o);
    FUZZ_EXPECT(policy.allows(text));
    const auto patterns = policy.webkit_patterns();
    FUZZ_EXPECT(patterns.size() == 1);
    // A host never widens WebKit's allow list: "scheme://host/*", the path's the only wildcard.
    const std::string prefix = o->scheme + "://";
    FUZZ_EXPECT(patterns[0].starts_with(prefix) && patterns[0].ends_with("/*"));
    FUZZ_EXPECT(patterns[0].find_first_of("*/", prefix.size()) == patterns[0].size() - 2);
  }
  return 0;
}
