#pragma once
// What every fuzz target shares: a failed expectation ends the run like a crash, so that
// libFuzzer keeps the input that broke it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: expectation failed: %s\n", file, line, what);
  std::abort();
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Piece lengths for feeding one input in parts, from a seed byte: 1 to 16 bytes, varied,
// so that characters and lines fall across every kind of piece border.
inline std::size_t piece_length(std::uint8_t seed, std::size_t index) {
  return 1 + (seed + index * (seed | 1)) % 16;
}

}  // namespace fuzz

#define FUZZ_EXPECT(cond) ((cond) ? (void)0 : ::fuzz::fail(#cond, __FILE__, __LINE__))
