#pragma once
// Page command of the shell's build information.
#include "shell/invocation.hpp"

namespace quorbin_lib {

// {"build":"180","version":"0.1.2"}, keys in sorted order, whatever the payload. Runs on
// the main thread.
shell::CommandResult cmd_get_app_build_info(shell::Invocation& inv);

}  // namespace quorbin_lib
