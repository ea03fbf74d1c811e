/*
 * Passes page calls on to the model file functions of jan_llm. Outcomes that can carry an error
 * text go through reply(), while plain values are encoded directly.
 */
#include "lib/cmd_jan_llm_models.hpp"

#include <optional>
#include <string>

#include "jan_llm/catalogue.hpp"
#include "jan_llm/download.hpp"
#include "jan_llm/models.hpp"
#include "lib/reply.hpp"
#include "platform/try.hpp"

namespace quorbin_lib {

shell::CommandResult cmd_jan_list_models(shell::Invocation&) {
  return platform::decode::encode(jan_llm::jan_list_models());
}

shell::CommandResult cmd_jan_list_nano_quants(shell::Invocation&) { return jan_llm::jan_list_nano_quants(); }

shell::CommandResult cmd_jan_check_default_model(shell::Invocation& inv) {
  // Absent or null gives none, which is passed on as it is; a number, say, is rejected as an
  // invalid type.
  auto quant = PLATFORM_TRY(inv.arg<std::optional<std::string>>("quant"));
  return platform::decode::encode(jan_llm::jan_check_default_model(quant));
}

shell::CommandResult cmd_jan_download_model(shell::Invocation& inv) {
  auto args = PLATFORM_TRY(inv.args<jan_llm::DownloadArgs>());
  return reply(jan_llm::jan_download_model(*inv.app, args));
}

}  // namespace quorbin_lib
