#pragma once
// The permission set as the window shell's permission check.
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/permissions.hpp"

namespace shell::acl {

// A page whose address has one of `local_schemes` is a local page (served by the shell
// itself); every other page is remote. Each window has one web view, labelled like it.
PermissionCheck make_permission_check(PermissionSet set, std::vector<std::string> local_schemes);

}  // namespace shell::acl
