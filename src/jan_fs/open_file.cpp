/*
 * Passes the path unchanged to the desktop opener; only a failure builds text, combining the path,
 * through quote_limit, with the opener's reason.
 */
#include "jan_fs/open_file.hpp"

#include <fmt/format.h>

#include "platform/opener.hpp"
#include "platform/text.hpp"

namespace jan_fs {

std::expected<void, std::string> jan_open_file(std::string path) {
  if (auto r = platform::opener::open(path); !r) {
    return std::unexpected(
        fmt::format("Failed to open file '{}': {}", platform::text::quote_limit(path), r.error()));
  }
  return {};
}

}  // namespace jan_fs
