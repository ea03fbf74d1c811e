#pragma once
// Page command of image generation.
#include "shell/invocation.hpp"

namespace quorbin_lib {

// Blocks its worker until iris ends.
shell::CommandResult cmd_jan_iris_generate(shell::Invocation& inv);

}  // namespace quorbin_lib
