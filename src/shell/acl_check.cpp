/*
 * Turns a permission set into a callback that judges one call, deciding from the scheme of the
 * page's address whether it counts as local.
 */
#include "shell/acl_check.hpp"

#include <memory>

namespace shell::acl {

PermissionCheck make_permission_check(PermissionSet set, std::vector<std::string> local_schemes) {
  // Copies of the callback share this one constant set.
  auto shared = std::make_shared<const PermissionSet>(std::move(set));
  return
      [shared, local_schemes = std::move(local_schemes)](const CallInfo& info) -> std::optional<std::string> {
        Origin origin = Origin::Remote;
        // An address without a colon has no scheme and stays remote.
        const auto colon = info.url.find(':');
        if (colon != std::string_view::npos) {
          const std::string_view scheme = info.url.substr(0, colon);
          for (const auto& s : local_schemes)
            if (scheme == s) origin = Origin::Local;
        }
        return check(*shared, Call{info.command, info.window, info.window, origin, info.url});
      };
}

}  // namespace shell::acl
