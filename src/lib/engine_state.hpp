#pragma once
// The engine's shared state, as the server and chat commands take it from the call.
#include <expected>
#include <memory>
#include <string>

#include "jan_llm/state.hpp"
#include "shell/invocation.hpp"

namespace quorbin_lib {

// The error names the command when the state was never registered.
inline std::expected<std::shared_ptr<jan_llm::JanLLMState>, std::string> engine_state(
    const shell::Invocation& inv) {
  auto state = inv.state ? inv.state->get<jan_llm::JanLLMState>() : nullptr;
  if (!state) {
    return std::unexpected("state not managed for field `state` on command `" + inv.command +
                           "`. You must call `.manage()` before using this command");
  }
  return state;
}

}  // namespace quorbin_lib
