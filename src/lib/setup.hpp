#pragma once
// The setup hook: window `main` on the frontend address, with the desktop init script.
#include <expected>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace quorbin_lib {

// The frontend address: DESKTOP_FRONTEND_URL when set and valid UTF-8, taken unchanged;
// otherwise the build's default (QUORBIN_FRONTEND_URL).
std::string frontend_address();
std::string_view default_frontend_address();

// Marks the page as running in the desktop host and reports its uncaught errors and
// unhandled rejections to the host's log through jan_debug_log.
std::string_view desktop_init_script();

// The window settings of `main` for an address (which must parse as an absolute URL).
std::expected<shell::WindowConfig, std::string> main_window_config(std::string_view address);

std::expected<void, std::string> setup_hook(shell::App& app);

}  // namespace quorbin_lib
