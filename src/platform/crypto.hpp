#pragma once
// Strong random numbers (OpenSSL), SHA-256 and Base64.
// Threads: any; no shared state.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform::crypto {

std::uint32_t random_u32();
std::uint64_t random_u64();
void random_bytes(void* out, std::size_t n);
// `n` characters drawn uniformly from `alphabet` (no modulo bias).
std::string random_string(std::size_t n, std::string_view alphabet);
inline constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::array<std::uint8_t, 32> sha256(std::string_view data);

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet without padding.
std::string base64url_encode_nopad(std::string_view bytes);
// Strict standard decoding: padding required, no white space, canonical trailing bits.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace platform::crypto
