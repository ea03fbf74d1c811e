#pragma once
// Page commands of the local model files: listing, catalogue, default-model check, download.
// Each runs as a task on a worker of the run time.
#include "shell/invocation.hpp"

namespace quorbin_lib {

shell::CommandResult cmd_jan_list_models(shell::Invocation& inv);
shell::CommandResult cmd_jan_list_nano_quants(shell::Invocation& inv);
shell::CommandResult cmd_jan_check_default_model(shell::Invocation& inv);
shell::CommandResult cmd_jan_download_model(shell::Invocation& inv);

}  // namespace quorbin_lib
