#pragma once
// Page command of the local chat: decodes the arguments and runs jan_llm::jan_stream_chat.
#include "shell/invocation.hpp"

namespace quorbin_lib {

// Arguments, in this order: channel, messages, tools, temperature, maxTokens.
// Runs on a worker for the whole turn.
shell::CommandResult cmd_jan_stream_chat(shell::Invocation& inv);

}  // namespace quorbin_lib
