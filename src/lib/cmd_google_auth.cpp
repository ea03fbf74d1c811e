#include "lib/cmd_google_auth.hpp"

#include "google_auth/sign_in.hpp"
#include "lib/reply.hpp"

namespace quorbin_lib {

// The sign-in task outlives the call, so it shares the handle rather than borrowing it.
shell::CommandResult cmd_open_google_auth(shell::Invocation& inv) {
  return reply(google_auth::open_google_auth(inv.app));
}

}  // namespace quorbin_lib
