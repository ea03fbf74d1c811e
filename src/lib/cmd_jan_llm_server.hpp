#pragma once
// Page commands of the model server, the Jan discovery and the hardware detection.
#include "shell/invocation.hpp"

namespace quorbin_lib {

// No arguments.
shell::CommandResult cmd_jan_find_paths(shell::Invocation& inv);
// No arguments.
shell::CommandResult cmd_jan_detect_hardware(shell::Invocation& inv);
// Arguments: request (LoadModelRequest). Holds its worker for the whole load (up to ~3 min).
shell::CommandResult cmd_jan_load_model(shell::Invocation& inv);
// No arguments.
shell::CommandResult cmd_jan_unload_model(shell::Invocation& inv);
// No arguments.
shell::CommandResult cmd_jan_get_status(shell::Invocation& inv);

}  // namespace quorbin_lib
