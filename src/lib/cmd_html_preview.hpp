#pragma once
// Page command of the HTML preview.
#include "shell/invocation.hpp"

namespace quorbin_lib {

shell::CommandResult cmd_open_html_preview(shell::Invocation& inv);

}  // namespace quorbin_lib
