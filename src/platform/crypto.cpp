/*
 * Wraps OpenSSL for random numbers and SHA-256, and implements Base64 by hand. The random helpers
 * all draw through random_bytes(), and both encoders share one routine that differs only in
 * alphabet and padding. A failure inside OpenSSL ends the process, while bad Base64 text comes
 * back as an error naming the offending byte or length. No mutable state is kept between calls.
 */
#include "platform/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace platform::crypto {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

// Maps a byte to its 6-bit value, filled at compile time from the standard alphabet only, so '-'
// and '_' count as invalid. '=' is invalid here too, which is why the decoder tests for kPad
// separately.
struct DecodeTable {
  std::uint8_t v[256];
  constexpr DecodeTable() : v{} {
    for (auto& x : v) x = kInvalid;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kStd[i])] = static_cast<std::uint8_t>(i);
  }
};
constexpr DecodeTable kDecode;

// Turns each 3 bytes into 4 symbols, then handles the 1 or 2 left over. For example "M" (0x4D)
// gives the 6-bit values 19 and 16, so "TQ", or "TQ==" with padding.
std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char keeps a byte of 0x80 or more from sign-extending into the higher
  // bits of the group.
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = at(i) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

void random_bytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // RAND_bytes takes its count as an int, so larger requests are split into pieces of at most
    // 2^30 bytes.
    int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) {
      // Without strong randomness no key or name can be trusted; there is no safe fallback.
      std::fputs("fatal: the system random-number generator failed\n", stderr);
      std::abort();
    }
    p += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
}

std::uint32_t random_u32() {
  std::uint32_t v;
  random_bytes(&v, sizeof v);
  return v;
}

std::uint64_t random_u64() {
  std::uint64_t v;
  random_bytes(&v, sizeof v);
  return v;
}

std::string random_string(std::size_t n, std::string_view alphabet) {
  std::string out;
  // An empty alphabet gives an empty string whatever n is; going on would divide by zero below.
  if (alphabet.empty()) return out;
  out.reserve(n);
  const std::uint64_t m = alphabet.size();
  // Values at or above the largest multiple of m are redrawn, so every symbol is equally likely.
  const std::uint64_t limit = (std::numeric_limits<std::uint32_t>::max() / m) * m;
  std::uint32_t buf[64];
  std::size_t have = 0, pos = 0;
  while (out.size() < n) {
    if (pos == have) {
      random_bytes(buf, sizeof buf);
      have = std::size(buf);
      pos = 0;
    }
    std::uint64_t r = buf[pos++];
    // With 62 symbols the limit is 4294967292, so only the four highest 32-bit values are redrawn.
    if (r >= limit) continue;
    out += alphabet[static_cast<std::size_t>(r % m)];
  }
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    std::fputs("fatal: SHA-256 is not available\n", stderr);
    std::abort();
  }
  return out;
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd, true); }

std::string base64url_encode_nopad(std::string_view bytes) { return encode(bytes, kUrl, false); }

// Decodes full groups in a fast loop and leaves the last group, the only one that may hold
// padding, to a stricter one. The order of the checks decides which error is reported when several
// apply.
std::expected<std::string, std::string> base64_decode(std::string_view text) {
  const std::size_t len = text.size();
  const std::size_t rem = len % 4;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };

  // A single stray trailing byte (a newline, say) is named before anything else.
  if (rem == 1) {
    unsigned char last = byte(len - 1);
    if (last != kPad && kDecode.v[last] == kInvalid) return std::unexpected(invalid_symbol(len - 1, last));
  }
  // Complete groups before the last one hold no padding; the last group may.
  std::size_t body = len - rem;
  // When the length is a multiple of 4, the final group is held back as well: 8 bytes give a body
  // of 4, and so do 6.
  if (rem == 0 && body >= 4) body -= 4;

  std::string out;
  out.reserve(len / 4 * 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      unsigned char b = byte(i + k);
      std::uint8_t v = kDecode.v[b];
      if (v == kInvalid) return std::unexpected(invalid_symbol(i + k, b));
      n = (n << 6) | v;
    }
    out += static_cast<char>((n >> 16) & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
  }

  // The last group: at most 4 bytes, padding only after two or three symbols.
  std::size_t start = body;
  std::size_t morsel_count = 0, pad_count = 0, first_pad = 0;
  std::uint8_t morsels[4] = {0, 0, 0, 0};
  unsigned char last_symbol = 0;
  for (std::size_t k = 0; start + k < len; ++k) {
    unsigned char b = byte(start + k);
    if (b == kPad) {
      // One symbol carries only 6 bits, less than a byte, so padding cannot start before the third
      // position.
      if (k < 2) return std::unexpected(invalid_symbol(start + k, b));
      if (pad_count == 0) first_pad = k;
      ++pad_count;
      continue;
    }
    // A symbol after padding is blamed on the first '=': "TQ=x" reports byte 61 at offset 2.
    if (pad_count > 0) return std::unexpected(invalid_symbol(start + first_pad, kPad));
    std::uint8_t v = kDecode.v[b];
    if (v == kInvalid) return std::unexpected(invalid_symbol(start + k, b));
    last_symbol = b;
    morsels[morsel_count++] = v;
  }
  // A lone symbol in the last group ends here: "TWFuT" gives length 5. Empty text passes and
  // decodes to an empty string.
  if (len > 0 && morsel_count < 2)
    return std::unexpected("Invalid input length: " + std::to_string(start + morsel_count));
  // Missing padding is refused: "TQ" has two symbols and no '=', so the sum is 2 rather than 4.
  if ((pad_count + morsel_count) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  // Two, three or four symbols give 1, 2 or 3 bytes. The symbols are packed from the top bit of n
  // down, so output is taken from its high byte.
  const std::size_t tail_bytes = morsel_count * 6 / 8;
  std::uint32_t n = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                    (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  // Bits that no output byte uses must be zero, or the text is not the canonical encoding.
  const std::uint32_t unused = tail_bytes >= 4 ? 0 : (~std::uint32_t{0} >> (tail_bytes * 8));
  // "TR==" fails here: R is 17, whose low four bits are not zero, although its first byte would be
  // the same as that of "TQ==".
  if (morsel_count > 0 && (n & unused) != 0)
    return std::unexpected("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                           std::to_string(start + morsel_count - 1) + ".");
  for (std::size_t k = 0; k < tail_bytes; ++k) {
    out += static_cast<char>((n >> 24) & 0xFF);
    n <<= 8;
  }
  return out;
}

}  // namespace platform::crypto
