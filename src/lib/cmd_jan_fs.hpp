#pragma once
// Page commands of the workspace files: listing, reading, Base64, the folder picker and
// opening a file in its desktop application.
#include "shell/invocation.hpp"

namespace quorbin_lib {

shell::CommandResult cmd_jan_list_files(shell::Invocation& inv);
shell::CommandResult cmd_jan_read_file(shell::Invocation& inv);
shell::CommandResult cmd_jan_read_file_base64(shell::Invocation& inv);
shell::CommandResult cmd_jan_open_folder_dialog(shell::Invocation& inv);
// Runs on the main thread, held until the opener has answered.
shell::CommandResult cmd_jan_open_file(shell::Invocation& inv);

}  // namespace quorbin_lib
