#include "lib/cmd_cloud_chat.hpp"

#include "platform/log.hpp"
#include "platform/try.hpp"

namespace quorbin_lib {

shell::CommandResult cmd_call_gemma4(shell::Invocation& inv) {
  // Any JSON value is accepted (null included) and not looked at.
  PLATFORM_TRY(inv.arg<platform::Value>("messages"));
  platform::log::error(
      "quorbin_ai_lib",
      "[Gemma4] CF credentials not baked in — rebuild with NEXT_PUBLIC_CLOUDFLARE_ACCOUNT_ID and "
      "NEXT_PUBLIC_CLOUDFLARE_WORKER_AI_API_KEY in .env.local");
  return std::unexpected(std::string("Gemma4 credentials missing — please rebuild the app"));
}

}  // namespace quorbin_lib
