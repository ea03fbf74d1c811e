/*
 * Makes the verifier and challenge of a sign-in and the address that starts it. The address
 * carries only the challenge; the verifier must be kept for the later token request.
 */
#include "google_auth/pkce.hpp"

#include <fmt/format.h>

#include <array>

#include "platform/crypto.hpp"
#include "platform/url.hpp"

namespace google_auth {

PkcePair generate_pkce_pair() {
  // 64 bytes are 21 groups of three plus one, so they encode to 84 + 2 = 86 characters.
  std::array<unsigned char, 64> bytes{};
  platform::crypto::random_bytes(bytes.data(), bytes.size());
  PkcePair p;
  p.verifier = platform::crypto::base64url_encode_nopad(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  p.challenge = pkce_challenge(p.verifier);
  return p;
}

std::string pkce_challenge(std::string_view verifier) {
  // Hashes the verifier's text, not the random bytes behind it.
  const auto digest = platform::crypto::sha256(verifier);
  return platform::crypto::base64url_encode_nopad(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string percent_encode(std::string_view text) { return platform::url::percent_encode(text); }

std::string redirect_uri(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

std::string build_auth_url(std::string_view endpoint, std::string_view client_id, std::string_view redirect,
                           std::string_view challenge) {
  // The challenge needs no escaping, as URL-safe Base64 has only letters, digits, '-' and '_'.
  return fmt::format(
      "{}?client_id={}&redirect_uri={}&response_type=code&scope=openid%20email%20profile&code_challenge={}"
      "&code_challenge_method=S256&access_type=offline&prompt=select_account",
      endpoint, percent_encode(client_id), percent_encode(redirect), challenge);
}

}  // namespace google_auth
