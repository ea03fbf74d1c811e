#pragma once
// The sign-in callback: the one request the browser's redirect makes to the loopback
// listener, and the exchange of its code for tokens.
// Threads: any; no shared state.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/decode.hpp"
#include "platform/handle.hpp"
#include "platform/json.hpp"

namespace google_auth {

// What the browser shows once the redirect carried a code (388 bytes).
extern const std::string_view kSuccessPage;

// The percent-decoded value of query parameter `name` in the request line of `request`;
// first match wins. Keys match byte for byte; '+' stays '+'; a value that does not decode
// to valid UTF-8 is found but empty.
std::optional<std::string> extract_query_param(std::string_view request, std::string_view name);

// The pieces of `line` between runs of Unicode white space, as views into it. Bytes that
// are not UTF-8 are no white space: they stay in their piece.
std::vector<std::string_view> split_white_space(std::string_view line);

// The request's first line (up to the first LF, one CR before it dropped); none when empty.
std::optional<std::string_view> first_line(std::string_view request);

struct TokenResponse {
  std::optional<std::string> id_token;
  std::optional<std::string> access_token;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};
struct UserInfoResponse {
  std::optional<std::string> email;
};

struct AuthResult {
  std::string id_token;
  std::string access_token;
  std::string email;
};

// Addresses of the provider; arguments so that tests can point them at fakes.
struct Endpoints {
  std::string authorize;  // .../o/oauth2/v2/auth
  std::string token;      // .../token
  std::string userinfo;   // .../oauth2/v2/userinfo
};
// Google's published OAuth 2.0 endpoints.
Endpoints google_endpoints();

struct Limits {
  std::chrono::milliseconds callback{std::chrono::seconds(120)};  // wait for the connection
  std::chrono::milliseconds read{std::chrono::seconds(10)};       // the one read, and the reply
  std::chrono::milliseconds http{std::chrono::seconds(30)};       // each provider request
};

struct ExchangeInput {
  std::string code;
  std::string client_id;
  std::string client_secret;
  std::string redirect_uri;
  std::string code_verifier;
};

// application/x-www-form-urlencoded: A-Z a-z 0-9 * - . _ stay, ' ' is '+', others %XX.
std::string form_encode(std::string_view text);

// Token request, then user-info request; errors are the messages the page receives.
std::expected<AuthResult, std::string> exchange_code_for_tokens(const ExchangeInput& in,
                                                                const Endpoints& endpoints,
                                                                const Limits& limits);

struct CallbackInput {
  platform::unique_fd listener;  // bound, listening, non-blocking
  std::string verifier;
  std::string redirect_uri;
  std::string client_id;
  std::string client_secret;
};

// Waits for the browser's redirect, answers it, and exchanges its code. Always closes the
// listener: at once on failure, after the exchange on the code path.
std::expected<AuthResult, std::string> wait_for_callback(CallbackInput in, const Endpoints& endpoints,
                                                         const Limits& limits);

}  // namespace google_auth

PLATFORM_RECORD(google_auth::AuthResult, id_token, access_token, email);
PLATFORM_RECORD(google_auth::TokenResponse, id_token, access_token, error, error_description);
PLATFORM_RECORD(google_auth::UserInfoResponse, email);
