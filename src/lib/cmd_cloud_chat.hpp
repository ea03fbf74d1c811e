#pragma once
// The cloud chat command; this build carries no cloud credentials.
#include "shell/invocation.hpp"

namespace quorbin_lib {

shell::CommandResult cmd_call_gemma4(shell::Invocation& inv);

}  // namespace quorbin_lib
