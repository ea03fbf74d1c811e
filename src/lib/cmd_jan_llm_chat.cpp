/*
 * Collects the channel, the decoded arguments and the shared engine state, then hands them to the
 * chat turn. Whichever fails first rejects the call, so a turn starts only with all three in hand.
 */
#include "lib/cmd_jan_llm_chat.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "jan_llm/chat.hpp"
#include "jan_llm/payload.hpp"
#include "lib/engine_state.hpp"

namespace quorbin_lib {
namespace {
struct ChatArgs {
  std::vector<jan_llm::ChatMessagePayload> messages;
  std::optional<std::vector<jan_llm::ToolSchema>> tools;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
};
}  // namespace
}  // namespace quorbin_lib

PLATFORM_RECORD(quorbin_lib::ChatArgs, messages, tools, temperature, (max_tokens, "maxTokens"));

namespace quorbin_lib {

shell::CommandResult cmd_jan_stream_chat(shell::Invocation& inv) {
  auto channel = inv.channel("channel");
  if (!channel) return std::unexpected(std::move(channel.error()));
  auto a = inv.args<ChatArgs>();
  if (!a) return std::unexpected(std::move(a.error()));
  auto state = engine_state(inv);
  if (!state) return std::unexpected(std::move(state.error()));
  // The local shared_ptr in state keeps the engine state alive for the whole turn, because the
  // chat works on a plain reference to it.
  return jan_llm::jan_stream_chat(**state, **channel, a->messages, a->tools, a->temperature, a->max_tokens);
}

}  // namespace quorbin_lib
