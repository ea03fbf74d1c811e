#pragma once
// The command `open_google_auth` and the detached sign-in task it leaves behind.
// Threads: the command on a worker; the sign-in task on its own, speaking only through the handle.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "google_auth/callback.hpp"
#include "platform/host.hpp"

namespace google_auth {

// A JavaScript single-quoted string body: quotes, backslashes and line terminators escaped,
// so no address can end the literal early.
std::string js_single_quoted(std::string_view text);

// "window.location.href = '<base>/desktop-auth#id_token=..&access_token=..&email=..';"
std::string success_script(std::string_view frontend_base, const AuthResult& result);
// "window.location.href = '<base>/desktop-auth#error=..'; "
std::string failure_script(std::string_view frontend_base, std::string_view error);

// Hands the outcome to the page: log line, event, navigation of window `main`.
void deliver(platform::AppHandle& app, const std::expected<AuthResult, std::string>& outcome);

// The sign-in task: waits for the callback, exchanges the code, delivers the outcome.
void run_sign_in(CallbackInput input, std::shared_ptr<platform::AppHandle> app, Endpoints endpoints,
                 Limits limits);

// The command: binds the loopback listener, opens the authorization address in the browser,
// starts the detached sign-in task. Reply: "Browser opened, listening on port {}".
std::expected<std::string, std::string> open_google_auth(std::shared_ptr<platform::AppHandle> app,
                                                         const Endpoints& endpoints = google_endpoints(),
                                                         const Limits& limits = {});

}  // namespace google_auth
