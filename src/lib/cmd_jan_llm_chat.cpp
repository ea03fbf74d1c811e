#include "lib/cmd_jan_llm_chat.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "jan_llm/chat.hpp"
#include "jan_llm/payload.hpp"
#include "jan_llm/state.hpp"

namespace quorbin_lib {

shell::CommandResult cmd_jan_stream_chat(shell::Invocation& inv) {
  auto channel = inv.channel("channel");
  if (!channel) return std::unexpected(std::move(channel.error()));
  auto messages = inv.arg<std::vector<jan_llm::ChatMessagePayload>>("messages");
  if (!messages) return std::unexpected(std::move(messages.error()));
  auto tools = inv.arg<std::optional<std::vector<jan_llm::ToolSchema>>>("tools");
  if (!tools) return std::unexpected(std::move(tools.error()));
  auto temperature = inv.arg<std::optional<float>>("temperature");
  if (!temperature) return std::unexpected(std::move(temperature.error()));
  auto max_tokens = inv.arg<std::optional<std::uint32_t>>("maxTokens");
  if (!max_tokens) return std::unexpected(std::move(max_tokens.error()));

  auto state = inv.state ? inv.state->get<jan_llm::JanLLMState>() : nullptr;
  if (!state) {
    return std::unexpected(std::string(
        "state not managed for field `state` on command `jan_stream_chat`. You must call `.manage()` before "
        "using this command"));
  }
  return jan_llm::jan_stream_chat(*state, **channel, *messages, *tools, *temperature, *max_tokens);
}

}  // namespace quorbin_lib
