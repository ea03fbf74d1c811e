#pragma once
// Opens a path or an address with the desktop's default handler.
// Threads: any; each call starts its own opener process.
#include <expected>
#include <string>
#include <string_view>

namespace platform::opener {

// Tries xdg-open, gio open, gnome-open, kde-open, wslview in turn; waits for the first one
// that starts; success when it exits with status 0. Otherwise a printable reason: the failed
// launcher's exit status, or the last start error when none could start.
std::expected<void, std::string> open(std::string_view path_or_url);

}  // namespace platform::opener
