// The UTF-8 text helpers on arbitrary bytes. The first byte chooses how the stream decoder
// is fed and where a cut is asked for; the rest is the text.
#include "platform/text.hpp"

#include <string>

#include "fuzz/fuzz_check.hpp"

namespace t = platform::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  const std::string_view s = fuzz::text_of(data + 1, size - 1);

  const bool valid = t::is_valid_utf8(s);
  const std::string lossy = t::lossy_utf8(s);
  FUZZ_EXPECT(t::is_valid_utf8(lossy));
  FUZZ_EXPECT(!valid || lossy == s);
  FUZZ_EXPECT(valid || lossy != s);

  // Decoding in pieces gives what decoding the whole gives.
  t::Utf8StreamDecoder decoder;
  std::string streamed;
  for (std::size_t at = 0, i = 0; at < s.size(); ++i) {
    const std::size_t n = fuzz::piece_length(seed, i);
    streamed += decoder.push(s.substr(at, n));
    at += n;
  }
  streamed += decoder.finish();
  FUZZ_EXPECT(streamed == lossy);

  // Code points and back: every invalid sequence is one U+FFFD, as in the lossy text.
  const std::u32string chars = t::to_u32(s);
  FUZZ_EXPECT(t::from_u32(chars) == lossy);

  const std::size_t max = seed * s.size() / 255;
  const std::string_view cut = t::cut_at_boundary(s, max);
  FUZZ_EXPECT(cut.size() <= max || cut.size() == s.size());
  FUZZ_EXPECT(s.starts_with(cut));
  FUZZ_EXPECT(t::is_char_boundary(s, cut.size()));
  FUZZ_EXPECT(!valid || t::is_valid_utf8(cut));

  const std::string_view trimmed = t::trim(s);
  FUZZ_EXPECT(t::trim(trimmed) == trimmed);

  FUZZ_EXPECT(t::is_valid_utf8(t::to_lower(s)));

  const std::string quoted = t::debug_quote(s);
  FUZZ_EXPECT(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  FUZZ_EXPECT(t::is_valid_utf8(quoted));
  for (char c : quoted) FUZZ_EXPECT(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  return 0;
}
