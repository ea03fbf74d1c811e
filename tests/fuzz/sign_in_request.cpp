// The one request the browser's redirect sends to the sign-in listener, as arbitrary bytes
// (the listener reads at most 8 KiB). A parameter found is valid UTF-8; the first line holds
// no line feed; a value written percent-encoded into a request line is found as it was.
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "google_auth/callback.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace ga = google_auth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view request = fuzz::text_of(data, size);

  if (auto line = ga::first_line(request)) FUZZ_EXPECT(line->find('\n') == std::string_view::npos);
  for (std::string_view name : {"code", "error", "state", ""}) {
    if (auto value = ga::extract_query_param(request, name))
      FUZZ_EXPECT(platform::text::is_valid_utf8(*value));
  }

  const std::string value = platform::text::lossy_utf8(request);
  const std::string line =
      "GET /callback?state=x&code=" + platform::url::percent_encode(value) + " HTTP/1.1\r\n";
  auto found = ga::extract_query_param(line, "code");
  FUZZ_EXPECT(found.has_value() && *found == value);
  return 0;
}
