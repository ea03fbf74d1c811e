#pragma once
// Page commands of the native code runner and its runtime probe.
#include "shell/invocation.hpp"

namespace quorbin_lib {

shell::CommandResult cmd_run_native_code(shell::Invocation& inv);
shell::CommandResult cmd_check_native_runtimes(shell::Invocation& inv);

}  // namespace quorbin_lib
