#include "google_auth/sign_in.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "google_auth/config.hpp"
#include "google_auth/pkce.hpp"
#include "platform/handle.hpp"
#include "platform/log.hpp"
#include "platform/opener.hpp"
#include "platform/os.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"

namespace google_auth {

std::string js_single_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because bytes of 0x80 and above could be negative as plain char and would then
    // pass the c < 0x20 test.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\'' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      // Two digits are always written, as a JavaScript \x escape takes exactly two: byte 0x1B
      // becomes \x1b.
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end a line inside a script.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes; the loop's own increment passes the 0xE2.
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string success_script(std::string_view frontend_base, const AuthResult& result) {
  // The base is only escaped for the literal, because percent-encoding it would destroy its scheme
  // and slashes. The values follow the "#", so they are not sent to the server in the page
  // request.
  const std::string address = fmt::format("{}/desktop-auth#id_token={}&access_token={}&email={}",
                                          js_single_quoted(frontend_base), percent_encode(result.id_token),
                                          percent_encode(result.access_token), percent_encode(result.email));
  return fmt::format("window.location.href = '{}';", address);
}

std::string failure_script(std::string_view frontend_base, std::string_view error) {
  return fmt::format("window.location.href = '{}/desktop-auth#error={}'; ", js_single_quoted(frontend_base),
                     percent_encode(error));
}

void deliver(platform::AppHandle& app, const std::expected<AuthResult, std::string>& outcome) {
  if (outcome) {
    platform::log::info(kTarget, "OAuth success for: {}", platform::log::outside(outcome->email));
    // The event goes out before the navigation, which replaces the page currently loaded in the
    // window.
    app.emit("google-auth-result", platform::to_json_text(platform::decode::encode(*outcome)));
    const std::string script = success_script(get_frontend_base(), *outcome);
    if (app.eval_in_window("main", script)) {
      platform::log::info(kTarget, "Navigating WKWebView to /desktop-auth (base={}) for: {}",
                          platform::log::outside(get_frontend_base()),
                          platform::log::outside(outcome->email));
    } else {
      platform::log::error(kTarget, "Could not get webview window 'main' for navigation");
    }
    return;
  }
  platform::log::error(kTarget, "OAuth error: {}", platform::log::outside(outcome.error()));
  app.emit("google-auth-error", platform::to_json_text(platform::Value(outcome.error())));
  app.eval_in_window("main", failure_script(get_frontend_base(), outcome.error()));
}

void run_sign_in(CallbackInput input, std::shared_ptr<platform::AppHandle> app, Endpoints endpoints,
                 Limits limits) {
  // The wait runs to its end even when the handle is null; only the delivery is skipped.
  auto outcome = wait_for_callback(std::move(input), endpoints, limits);
  if (app) deliver(*app, outcome);
}

std::expected<std::string, std::string> open_google_auth(std::shared_ptr<platform::AppHandle> app,
                                                         const Endpoints& endpoints, const Limits& limits) {
  // Owned here until it is handed to the sign-in task.
  platform::unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return std::unexpected(fmt::format("Failed to bind: {}", platform::os_error(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(listener.get(), 128) < 0) {
    return std::unexpected(fmt::format("Failed to bind: {}", platform::os_error(errno)));
  }
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(fmt::format("set_nonblocking failed: {}", platform::os_error(errno)));
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &len) < 0) {
    return std::unexpected(
        fmt::format("Failed to read the listener's address: {}", platform::os_error(errno)));
  }
  const std::uint16_t port = ntohs(local.sin_port);
  const std::string redirect = redirect_uri(port);

  const PkcePair pkce = generate_pkce_pair();
  Credentials credentials = PLATFORM_TRY(get_google_credentials());
  const std::string auth_url =
      build_auth_url(endpoints.authorize, credentials.client_id, redirect, pkce.challenge);

  platform::log::info(kTarget, "Opening Google OAuth URL (port={})", port);
  const std::u32string id_chars = platform::text::to_u32(credentials.client_id);
  const std::string id_head = platform::text::from_u32(std::u32string_view(id_chars).substr(0, 12));
  platform::log::info(kTarget, "[Auth] frontend_base={}  client_id={}...",
                      platform::log::outside(get_frontend_base()), platform::log::outside(id_head));

  if (auto opened = platform::opener::open(auth_url); !opened) {
    return std::unexpected(fmt::format("Failed to open browser: {}", opened.error()));
  }

  CallbackInput input{std::move(listener), pkce.verifier, redirect, std::move(credentials.client_id),
                      std::move(credentials.client_secret)};
  platform::runtime::spawn([input = std::move(input), app = std::move(app), endpoints, limits]() mutable {
    run_sign_in(std::move(input), std::move(app), std::move(endpoints), limits);
  });
  return fmt::format("Browser opened, listening on port {}", port);
}

}  // namespace google_auth
