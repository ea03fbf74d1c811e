/*
 * Hands the path or address to a series of desktop launchers, one process at a time. Only a failed
 * start moves on to the next launcher; once one runs, its exit status settles the result, so the
 * target is not opened twice.
 */
#include "platform/opener.hpp"

#include <vector>

#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace platform::opener {

std::expected<void, std::string> open(std::string_view path_or_url) {
  if (auto ok = paths::check_no_nul(path_or_url); !ok) return std::unexpected(ok.error());
  struct Launcher {
    const char* program;
    std::vector<std::string> lead_args;
  };
  const Launcher launchers[] = {
      {"xdg-open", {}}, {"gio", {"open"}}, {"gnome-open", {}}, {"kde-open", {}}, {"wslview", {}},
  };
  std::string last_error = "no desktop opener could be started";
  for (const auto& l : launchers) {
    process::Command cmd;
    cmd.program = l.program;
    cmd.args = l.lead_args;
    // One argument of its own, last in the list, so spaces or quotes need no escaping: gio
    // receives "open" and then the path.
    cmd.args.emplace_back(path_or_url);
    cmd.in = process::Stdio::null();
    // The handler may outlive the launcher and the host; it must not be killed with either.
    cmd.kill_on_drop = false;
    cmd.end_with_host = false;
    auto child = process::spawn(cmd);
    if (!child) {
      last_error = child.error();
      continue;
    }
    auto status = child->wait();
    if (status.success()) return {};
    return std::unexpected("Launcher \"" + std::string(l.program) + "\" failed with " + status.to_string());
  }
  return std::unexpected(last_error);
}

}  // namespace platform::opener
