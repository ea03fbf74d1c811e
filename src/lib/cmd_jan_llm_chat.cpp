/*
 * Turns a page call into one chat turn. The channel, the argument record and the engine state are
 * obtained in turn, and the first failure becomes the answer before the chat starts.
 */
#include "lib/cmd_jan_llm_chat.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "jan_llm/chat.hpp"
#include "jan_llm/payload.hpp"
#include "lib/engine_state.hpp"
#include "platform/try.hpp"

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

// Stands outside quorbin_lib because it specialises a template of platform::decode. Absent or null
// optional fields decode to none.
PLATFORM_RECORD(quorbin_lib::ChatArgs, messages, tools, temperature, (max_tokens, "maxTokens"));

namespace quorbin_lib {

shell::CommandResult cmd_jan_stream_chat(shell::Invocation& inv) {
  auto channel = PLATFORM_TRY(inv.channel("channel"));
  auto a = PLATFORM_TRY(inv.args<ChatArgs>());
  auto state = PLATFORM_TRY(engine_state(inv));
  return jan_llm::jan_stream_chat(*state, *channel, a.messages, a.tools, a.temperature, a.max_tokens);
}

}  // namespace quorbin_lib
