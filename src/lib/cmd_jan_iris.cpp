/*
 * Decodes the full argument record first, so a bad argument is rejected before any image
 * generation starts.
 */
#include "lib/cmd_jan_iris.hpp"

#include "jan_llm/iris.hpp"
#include "lib/reply.hpp"
#include "platform/try.hpp"

namespace quorbin_lib {

shell::CommandResult cmd_jan_iris_generate(shell::Invocation& inv) {
  auto req = PLATFORM_TRY(inv.args<jan_llm::IrisRequest>());
  return reply(jan_llm::jan_iris_generate(req, *inv.app));
}

}  // namespace quorbin_lib
