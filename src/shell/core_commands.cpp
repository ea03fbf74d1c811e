#include "shell/core_commands.hpp"

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include "platform/log.hpp"
#include "platform/try.hpp"

namespace shell::core {
namespace {

// A logical size of 800 x 600 at scale 2 is reported as 1600 x 1200.
platform::Value size_value(int w, int h, int scale) {
  platform::Value v = platform::Value::object();
  v["width"] = w * scale;
  v["height"] = h * scale;
  return v;
}
platform::Value position_value(int x, int y, int scale) {
  platform::Value v = platform::Value::object();
  v["x"] = x * scale;
  v["y"] = y * scale;
  return v;
}

bool has_state(GtkWindow* w, GdkWindowState state) {
  // A widget has no GdkWindow until it is realized; such a window counts as being in none of the
  // states.
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
  return g && (gdk_window_get_state(g) & state) != 0;
}

}  // namespace

std::optional<CommandResult> app_command(const Identity& app, std::string_view cmd) {
  if (cmd == "name") return platform::Value(std::string(app.name));
  if (cmd == "version") return platform::Value(std::string(app.version));
  if (cmd == "identifier") return platform::Value(std::string(app.identifier));
  if (cmd == "shell_version") {
    // The shell is WebKitGTK underneath; its version is the one that matters to pages.
    return platform::Value(fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                       webkit_get_micro_version()));
  }
  return std::nullopt;
}

std::optional<CommandResult> window_command(GtkWindow* w, std::string_view cmd, const Invocation& inv) {
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  if (cmd == "title") {
    const char* t = gtk_window_get_title(w);
    return platform::Value(std::string(t ? t : ""));
  }
  if (cmd == "inner_size") {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    GtkAllocation a{};
    gtk_widget_get_allocation(child ? child : GTK_WIDGET(w), &a);
    return size_value(a.width, a.height, scale);
  }
  if (cmd == "outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return size_value(width, height, scale);
  }
  if (cmd == "inner_position" || cmd == "outer_position") {
    int x = 0, y = 0;
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
    if (g && cmd == "inner_position")
      gdk_window_get_origin(g, &x, &y);
    else
      gtk_window_get_position(w, &x, &y);
    return position_value(x, y, scale);
  }
  if (cmd == "scale_factor") return platform::Value(static_cast<double>(scale));
  if (cmd == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return platform::Value(dark ? "dark" : "light");
  }
  if (cmd == "is_maximized") return platform::Value(static_cast<bool>(gtk_window_is_maximized(w)));
  if (cmd == "is_minimized") return platform::Value(has_state(w, GDK_WINDOW_STATE_ICONIFIED));
  if (cmd == "is_fullscreen") return platform::Value(has_state(w, GDK_WINDOW_STATE_FULLSCREEN));
  if (cmd == "is_focused") return platform::Value(static_cast<bool>(gtk_window_is_active(w)));
  if (cmd == "is_visible") return platform::Value(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w))));
  if (cmd == "is_resizable") return platform::Value(static_cast<bool>(gtk_window_get_resizable(w)));

  if (cmd == "set_title") {
    const auto title = PLATFORM_TRY(inv.arg<std::string>("title"));
    gtk_window_set_title(w, title.c_str());
    return platform::Value(nullptr);
  }
  if (cmd == "set_size" || cmd == "set_position") {
    const bool size = cmd == "set_size";
    const std::int32_t a = PLATFORM_TRY(inv.arg<std::int32_t>(size ? "width" : "x"));
    const std::int32_t b = PLATFORM_TRY(inv.arg<std::int32_t>(size ? "height" : "y"));
    if (size)
      gtk_window_resize(w, std::max(1, a / scale), std::max(1, b / scale));
    else
      gtk_window_move(w, a / scale, b / scale);
    return platform::Value(nullptr);
  }
  if (cmd == "maximize")
    gtk_window_maximize(w);
  else if (cmd == "unmaximize")
    gtk_window_unmaximize(w);
  else if (cmd == "minimize")
    gtk_window_iconify(w);
  else if (cmd == "show")
    gtk_widget_show(GTK_WIDGET(w));
  else if (cmd == "hide")
    gtk_widget_hide(GTK_WIDGET(w));
  else if (cmd == "close")
    gtk_window_close(w);
  else
    return std::nullopt;
  return platform::Value(nullptr);
}

std::optional<CommandResult> log_command(std::string_view cmd, const Invocation& inv) {
  if (cmd != "log") return std::nullopt;
  const std::uint8_t level = PLATFORM_TRY(inv.arg<std::uint8_t>("level"));
  const auto message = PLATFORM_TRY(inv.arg<std::string>("message"));
  const int l = std::clamp<int>(level, 1, 5);
  platform::log::write(static_cast<platform::log::Level>(l), "webview", "{}", message);
  return platform::Value(nullptr);
}

}  // namespace shell::core
