#pragma once
// Where the sign-in sends the user back to, and which OAuth client it signs in as. Both are
// read from the environment at every call, falling back to the build's defaults.
// Threads: any; the environment it reads is changed only at start-up.
#include <expected>
#include <string>

namespace google_auth {

inline constexpr std::string_view kTarget = "quorbin_ai_lib::google_auth";

// DESKTOP_FRONTEND_URL when set and valid UTF-8, unchanged (even empty); else the build's
// default frontend address.
std::string get_frontend_base();

struct Credentials {
  std::string client_id;
  std::string client_secret;
};

// GOOGLE_OAUTH_CLIENT_ID / GOOGLE_CLIENT_SECRET when set and valid UTF-8, else the build's
// defaults. A value that ends up empty is an error (client id checked first):
// "Google OAuth not configured: set GOOGLE_OAUTH_CLIENT_ID" / "... set GOOGLE_CLIENT_SECRET".
std::expected<Credentials, std::string> get_google_credentials();

}  // namespace google_auth
