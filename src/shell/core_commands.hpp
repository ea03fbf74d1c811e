#pragma once
// The window shell's own page commands that answer from the calling window or the
// application's identity: application information, window queries and changes, and the
// logging command. Main thread only (they touch GTK).
#include <gtk/gtk.h>

#include <optional>
#include <string_view>

#include "shell/invocation.hpp"

namespace shell::core {

struct Identity {
  std::string_view name, version, identifier;
};

// "plugin:app|<cmd>": name, version, identifier, shell_version. None for another command.
std::optional<CommandResult> app_command(const Identity& app, std::string_view cmd);

// "plugin:window|<cmd>" on `window`: read-only queries (title, inner_size, outer_size,
// inner_position, outer_position, scale_factor, theme, is_maximized, is_minimized,
// is_fullscreen, is_focused, is_visible, is_resizable) and changes (set_title, set_size,
// set_position, maximize, unmaximize, minimize, show, hide, close). None for another command.
std::optional<CommandResult> window_command(GtkWindow* window, std::string_view cmd, const Invocation& inv);

// "plugin:log|log" {level: 1 error .. 5 trace, message}: one record with target "webview".
std::optional<CommandResult> log_command(std::string_view cmd, const Invocation& inv);

}  // namespace shell::core
