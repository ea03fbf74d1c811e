/*
 * Answers the page with the fixed version and build constants; nothing is read from the
 * invocation, so no payload can make it reject.
 */
#include "lib/cmd_build_info.hpp"

#include <string>

#include "lib/app_identity.hpp"

namespace quorbin_lib {

shell::CommandResult cmd_get_app_build_info(shell::Invocation&) {
  platform::SortedJson info;
  info["version"] = std::string(kVersion);
  info["build"] = std::string(kBuild);
  return platform::to_ordered(info);
}

}  // namespace quorbin_lib
