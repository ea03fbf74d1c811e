#pragma once
// Page commands of the local code-file store.
#include "shell/invocation.hpp"

namespace quorbin_lib {

// Runs on the main thread: makes the store folder when missing and answers its path.
shell::CommandResult cmd_get_local_code_files_dir(shell::Invocation& inv);

shell::CommandResult cmd_list_local_code_files(shell::Invocation& inv);
shell::CommandResult cmd_save_local_code_file(shell::Invocation& inv);
shell::CommandResult cmd_read_local_code_file(shell::Invocation& inv);
shell::CommandResult cmd_rename_local_code_file(shell::Invocation& inv);
shell::CommandResult cmd_delete_local_code_file(shell::Invocation& inv);

}  // namespace quorbin_lib
