/*
 * Prepares the main window at start-up. setup_hook picks the address, main_window_config checks it
 * and fills in the settings, and the application then creates the window; an error at either step
 * is returned to the caller.
 */
#include "lib/setup.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "lib/scripts.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"
#include "platform/url.hpp"

#ifndef QUORBIN_FRONTEND_URL
// Used only when the build does not define the macro itself.
#define QUORBIN_FRONTEND_URL "https://app.quorbin.ai"
#endif

namespace quorbin_lib {

std::string_view default_frontend_address() { return QUORBIN_FRONTEND_URL; }

std::string frontend_address() {
  const char* v = std::getenv("DESKTOP_FRONTEND_URL");
  if (v && platform::text::is_valid_utf8(v)) return v;
  return std::string(default_frontend_address());
}

std::string_view desktop_init_script() {
  // The report's promise gets an empty rejection handler: a rejected report would otherwise
  // come back as an unhandled rejection and be reported again, without end.
  return scripts::desktop_init.text();
}

std::expected<shell::WindowConfig, std::string> main_window_config(std::string_view address) {
  // Parsing serves as a check only: the window gets the address text as given, not a rebuilt form.
  auto url = platform::url::parse(address);
  if (!url)
    return std::unexpected(
        fmt::format("invalid frontend address {:?}: {}", std::string(address), url.error()));
  shell::WindowConfig c;
  c.label = "main";
  c.url = std::string(address);
  c.title = "Quorbin AI";
  c.width = 1440;
  c.height = 900;
  c.min_size = std::pair{1024, 700};
  c.resizable = true;
  c.center = true;
  c.init_script = std::string(desktop_init_script());
  return c;
}

std::expected<void, std::string> setup_hook(shell::App& app) {
  // The config keeps its own copy of the address, because the view passed here refers to a
  // temporary string.
  auto config = PLATFORM_TRY(main_window_config(frontend_address()));
  return app.create_window(config);
}

}  // namespace quorbin_lib
