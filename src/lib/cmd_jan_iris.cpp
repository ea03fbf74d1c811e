/*
 * Decodes the whole payload as one request, not a named field of it, and answers with the outcome
 * of the image generation.
 */
#include "lib/cmd_jan_iris.hpp"

#include "jan_llm/iris.hpp"
#include "lib/reply.hpp"

namespace quorbin_lib {

shell::CommandResult cmd_jan_iris_generate(shell::Invocation& inv) {
  auto req = inv.args<jan_llm::IrisRequest>();
  if (!req) return std::unexpected(std::move(req.error()));
  return reply(jan_llm::jan_iris_generate(*req, *inv.app));
}

}  // namespace quorbin_lib
