/*
 * Looks up the sign-in settings, where an environment variable takes precedence over the built-in
 * value.
 */
#include "google_auth/config.hpp"

#include <cstdlib>
#include <optional>

#include "google_auth/build_settings.hpp"
#include "platform/text.hpp"

namespace google_auth {
namespace {

// Returns a copy, because getenv's pointer may stop being valid once the environment changes.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !platform::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string get_frontend_base() {
  if (auto v = env_text("DESKTOP_FRONTEND_URL")) return *v;
  return std::string(build_settings::kDefaultFrontendUrl);
}

std::expected<Credentials, std::string> get_google_credentials() {
  Credentials c;
  // value_or replaces only an absent value: a variable set to "" stays empty and fails the check
  // below.
  c.client_id = env_text("GOOGLE_OAUTH_CLIENT_ID").value_or(std::string(build_settings::kDefaultClientId));
  c.client_secret =
      env_text("GOOGLE_CLIENT_SECRET").value_or(std::string(build_settings::kDefaultClientSecret));
  if (c.client_id.empty())
    return std::unexpected(std::string("Google OAuth not configured: set GOOGLE_OAUTH_CLIENT_ID"));
  if (c.client_secret.empty())
    return std::unexpected(std::string("Google OAuth not configured: set GOOGLE_CLIENT_SECRET"));
  return c;
}

}  // namespace google_auth
