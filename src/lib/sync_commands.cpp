/*
 * Adapts page commands to the functions that do the work. Where a command takes an argument, it is
 * decoded by name first, and a failure returns its error before that function runs.
 */
#include "lib/sync_commands.hpp"

#include "code_files_local/store_dir.hpp"
#include "jan_fs/open_file.hpp"
#include "jan_search/debug_log.hpp"
#include "lib/build_info.hpp"
#include "lib/reply.hpp"

namespace quorbin_lib {

shell::CommandResult cmd_jan_debug_log(shell::Invocation& inv) {
  auto msg = inv.arg<std::string>("msg");
  if (!msg) return std::unexpected(std::move(msg.error()));
  jan_search::jan_debug_log(std::move(*msg));
  // Nothing from the log call is reported back; success is JSON null.
  return platform::Value(nullptr);
}

shell::CommandResult cmd_jan_open_file(shell::Invocation& inv) {
  auto path = inv.arg<std::string>("path");
  if (!path) return std::unexpected(std::move(path.error()));
  return reply(jan_fs::jan_open_file(std::move(*path)));
}

shell::CommandResult cmd_get_local_code_files_dir(shell::Invocation&) {
  return reply(code_files_local::get_local_code_files_dir());
}

shell::CommandResult cmd_get_app_build_info(shell::Invocation&) { return get_app_build_info(); }

}  // namespace quorbin_lib
