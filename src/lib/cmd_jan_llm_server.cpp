/*
 * Connects the page to path discovery, hardware detection and the model server. The load, unload
 * and status commands work on the one engine state registered with the application, so a load is
 * visible to a later status call.
 */
#include "lib/cmd_jan_llm_server.hpp"

#include <string>

#include "jan_llm/hardware.hpp"
#include "jan_llm/jan_paths.hpp"
#include "jan_llm/server.hpp"
#include "lib/engine_state.hpp"
#include "lib/reply.hpp"
#include "platform/try.hpp"

namespace quorbin_lib {

shell::CommandResult cmd_jan_find_paths(shell::Invocation&) { return reply(jan_llm::jan_find_paths()); }

shell::CommandResult cmd_jan_detect_hardware(shell::Invocation&) {
  return reply(jan_llm::jan_detect_hardware());
}

shell::CommandResult cmd_jan_load_model(shell::Invocation& inv) {
  // Decoded before the state is fetched, so a malformed request is reported first.
  auto request = PLATFORM_TRY(inv.arg<jan_llm::LoadModelRequest>("request"));
  auto state = PLATFORM_TRY(engine_state(inv));
  return reply(jan_llm::jan_load_model(*state, request));
}

shell::CommandResult cmd_jan_unload_model(shell::Invocation& inv) {
  auto state = PLATFORM_TRY(engine_state(inv));
  jan_llm::jan_unload_model(*state);
  // The unload returns nothing to encode, so the page gets null.
  return platform::Value(nullptr);
}

shell::CommandResult cmd_jan_get_status(shell::Invocation& inv) {
  auto state = PLATFORM_TRY(engine_state(inv));
  return platform::decode::encode(jan_llm::jan_get_status(*state));
}

}  // namespace quorbin_lib
