// Random numbers, SHA-256 and Base64 (tables of known values and strict-decoding errors).
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <set>

namespace crypto = platform::crypto;

namespace {
// Checks the crypto helpers against tables of known values and, for random output, against
// properties that hold with overwhelming probability. This helper turns a digest into lower-case
// hex, high half of each byte first, so 0xe3 gives "e3" and the SHA-256 results can be compared
// with their usual written form. Base64 is tested in both directions, with the exact error texts
// for input the strict decoder refuses.
std::string hex(const std::array<std::uint8_t, 32>& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}
}  // namespace

TEST(Crypto, Base64KnownValues) {
  struct Case {
    // For example "f" is 0x66, whose bits split into 25 and 32, giving "Zg" and two padding signs.
    // The row of four zero bytes passes its length, since a plain literal would end at the first
    // one.
    std::string bytes, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\0\0\0", 4), "AAAAAA==", "AAAAAA"},
      {"\xff", "/w==", "_w"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::base64_encode(c.bytes), c.standard);
    EXPECT_EQ(crypto::base64url_encode_nopad(c.bytes), c.url);
    auto back = crypto::base64_decode(c.standard);
    ASSERT_TRUE(back) << c.standard << ": " << back.error();
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Crypto, Base64RoundTripAllLengths) {
  // Lengths 0 to 69 cover the empty input and each remainder modulo 3, so all padding forms occur
  // many times.
  for (std::size_t n = 0; n < 70; ++n) {
    std::string bytes(n, '\0');
    crypto::random_bytes(bytes.data(), n);
    auto back = crypto::base64_decode(crypto::base64_encode(bytes));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Crypto, Base64StrictDecodingErrors) {
  struct Case {
    // Errors name the byte in decimal and its offset from zero. In "Zh==" the h stands for 33,
    // whose low four bits are not zero, so no single byte encodes to it. Five symbols leave one
    // over, which cannot hold a byte. Which error wins is fixed too: "Zm9vYmE=\r\n" blames the '='
    // at 7, but "Zg==\n" blames the newline at 4.
    std::string text, error;
  } cases[] = {
      {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
      {"Zm9vYmFy\n", "Invalid symbol 10, offset 8."},
      {"Zg==\n", "Invalid symbol 10, offset 4."},
      {"Zm9vYmE=\r\n", "Invalid symbol 61, offset 7."},
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"AAB=", "Invalid last symbol 66, offset 2."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"=", "Invalid symbol 61, offset 0."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zg===", "Invalid symbol 61, offset 2."},
      {"Zm-v", "Invalid symbol 45, offset 2."},
      {"Zm_v", "Invalid symbol 95, offset 2."},
      {"Zm9v\xc3\xa9===", "Invalid symbol 195, offset 4."},
  };
  for (const auto& c : cases) {
    auto r = crypto::base64_decode(c.text);
    ASSERT_FALSE(r) << "accepted: " << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(Crypto, Sha256KnownValues) {
  EXPECT_EQ(hex(crypto::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(crypto::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A million bytes are exactly 15,625 blocks of 64, so the padding falls into a block of its own.
  EXPECT_EQ(hex(crypto::sha256(std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Crypto, RandomStringUsesOnlyTheAlphabetAndAllOfIt) {
  auto key = crypto::random_string(32, crypto::kAlnum);
  EXPECT_EQ(key.size(), 32u);
  for (char ch : key) EXPECT_NE(crypto::kAlnum.find(ch), std::string_view::npos) << ch;
  EXPECT_NE(crypto::random_string(32, crypto::kAlnum), key);

  // 62 symbols over 20,000 draws: every one shows up, none is far off its share.
  auto many = crypto::random_string(20000, crypto::kAlnum);
  std::map<char, int> counts;
  for (char ch : many) ++counts[ch];
  EXPECT_EQ(counts.size(), 62u);
  // The expected share is 20000 / 62, about 323, with a standard deviation near 18. Both bounds
  // lie more than nine deviations away, so chance will not fail the test.
  for (auto [ch, n] : counts) {
    EXPECT_GT(n, 150) << ch;
    EXPECT_LT(n, 500) << ch;
  }

  EXPECT_EQ(crypto::random_string(0, crypto::kAlnum), "");
  // With no symbols to choose from the result is empty, whatever length was asked for.
  EXPECT_EQ(crypto::random_string(5, ""), "");
  EXPECT_EQ(crypto::random_string(4, "z"), "zzzz");
}

TEST(Crypto, RandomNumbersVary) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 100; ++i) seen.insert(crypto::random_u64());
  EXPECT_EQ(seen.size(), 100u);
  std::set<std::uint32_t> seen32;
  for (int i = 0; i < 100; ++i) seen32.insert(crypto::random_u32());
  // Repeats are likelier among 32-bit numbers, so up to four are tolerated here and none above.
  EXPECT_GT(seen32.size(), 95u);
}
