#pragma once
// The four synchronous arms of the dispatcher; they run on the main thread.
#include "shell/invocation.hpp"

namespace quorbin_lib {

shell::CommandResult cmd_jan_debug_log(shell::Invocation& inv);
shell::CommandResult cmd_jan_open_file(shell::Invocation& inv);
shell::CommandResult cmd_get_local_code_files_dir(shell::Invocation& inv);
shell::CommandResult cmd_get_app_build_info(shell::Invocation& inv);

}  // namespace quorbin_lib
