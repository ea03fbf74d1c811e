#pragma once
// Page command of the Google sign-in.
#include "shell/invocation.hpp"

namespace quorbin_lib {

// Takes no arguments: whatever the page sends is ignored.
shell::CommandResult cmd_open_google_auth(shell::Invocation& inv);

}  // namespace quorbin_lib
