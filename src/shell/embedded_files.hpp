#pragma once
// Files of the configuration folder and the fallback page, embedded when the program is
// built (config/app_context.cmake). The bytes live in the program's read-only data.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace shell::embedded {

struct File {
  const unsigned char* data;
  std::size_t size;
  std::string_view text() const { return {reinterpret_cast<const char*>(data), size}; }
  std::span<const std::uint8_t> bytes() const { return {data, size}; }
};

extern const File app_config;       // config/app.json
extern const File capability_main;  // config/capabilities/main.json
extern const File index_html;       // desktop-shell/index.html
extern const File window_icon;      // config/icons/window-icon.rgba (32 x 32 RGBA)

}  // namespace shell::embedded
