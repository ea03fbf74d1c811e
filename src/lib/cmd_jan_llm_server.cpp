#include "lib/cmd_jan_llm_server.hpp"

#include <string>

#include "jan_llm/hardware.hpp"
#include "jan_llm/jan_paths.hpp"
#include "jan_llm/server.hpp"
#include "jan_llm/state.hpp"

namespace quorbin_lib {
namespace {

std::expected<std::shared_ptr<jan_llm::JanLLMState>, std::string> engine_state(const shell::Invocation& inv) {
  auto state = inv.state ? inv.state->get<jan_llm::JanLLMState>() : nullptr;
  if (!state) {
    return std::unexpected("state not managed for field `state` on command `" + inv.command +
                           "`. You must call `.manage()` before using this command");
  }
  return state;
}

}  // namespace

shell::CommandResult cmd_jan_find_paths(shell::Invocation&) {
  auto paths = jan_llm::jan_find_paths();
  if (!paths) return std::unexpected(std::move(paths.error()));
  return platform::decode::encode(*paths);
}

shell::CommandResult cmd_jan_detect_hardware(shell::Invocation&) {
  auto hw = jan_llm::jan_detect_hardware();
  if (!hw) return std::unexpected(std::move(hw.error()));
  return platform::decode::encode(*hw);
}

shell::CommandResult cmd_jan_load_model(shell::Invocation& inv) {
  auto request = inv.arg<jan_llm::LoadModelRequest>("request");
  if (!request) return std::unexpected(std::move(request.error()));
  auto state = engine_state(inv);
  if (!state) return std::unexpected(std::move(state.error()));
  auto port = jan_llm::jan_load_model(**state, *request);
  if (!port) return std::unexpected(std::move(port.error()));
  return platform::Value(*port);
}

shell::CommandResult cmd_jan_unload_model(shell::Invocation& inv) {
  auto state = engine_state(inv);
  if (!state) return std::unexpected(std::move(state.error()));
  jan_llm::jan_unload_model(**state);
  return platform::Value(nullptr);
}

shell::CommandResult cmd_jan_get_status(shell::Invocation& inv) {
  auto state = engine_state(inv);
  if (!state) return std::unexpected(std::move(state.error()));
  return platform::decode::encode(jan_llm::jan_get_status(**state));
}

}  // namespace quorbin_lib
