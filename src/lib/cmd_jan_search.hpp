#pragma once
// Page commands of the web search and its key, and the page's debug lines.
#include "shell/invocation.hpp"

namespace quorbin_lib {

shell::CommandResult cmd_jan_set_serper_key(shell::Invocation& inv);
shell::CommandResult cmd_jan_get_serper_key_status(shell::Invocation& inv);
shell::CommandResult cmd_jan_web_search(shell::Invocation& inv);
// The page's search code reports through it, so its lines go under the search log target.
// Runs on the main thread.
shell::CommandResult cmd_jan_debug_log(shell::Invocation& inv);

}  // namespace quorbin_lib
