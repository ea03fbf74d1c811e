#pragma once
// PKCE (S256) and the authorization address of the sign-in.
// Threads: any; no shared state.
#include <cstdint>
#include <string>
#include <string_view>

namespace google_auth {

struct PkcePair {
  std::string verifier;   // 86 characters: unpadded URL-safe Base64 of 64 random bytes
  std::string challenge;  // 43 characters: the same encoding of SHA-256(verifier)
};
PkcePair generate_pkce_pair();
// The challenge of a given verifier.
std::string pkce_challenge(std::string_view verifier);

// Every byte except A-Z a-z 0-9 - . _ ~ as %XX with upper-case hex digits.
std::string percent_encode(std::string_view text);

// "http://127.0.0.1:<port>"
std::string redirect_uri(std::uint16_t port);

// `endpoint` + "?" + the eight query parameters (client id and redirect percent-encoded).
std::string build_auth_url(std::string_view endpoint, std::string_view client_id, std::string_view redirect,
                           std::string_view challenge);

}  // namespace google_auth
