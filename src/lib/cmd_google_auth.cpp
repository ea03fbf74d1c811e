#include "lib/cmd_google_auth.hpp"

#include "google_auth/sign_in.hpp"

namespace quorbin_lib {

shell::CommandResult cmd_open_google_auth(shell::Invocation& inv) {
  auto reply = google_auth::open_google_auth(inv.app);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return platform::Value(std::move(*reply));
}

}  // namespace quorbin_lib
