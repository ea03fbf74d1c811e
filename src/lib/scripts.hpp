#pragma once
// The desktop init script, desktop_init.js beside this file, embedded when the program is
// built (src/lib/CMakeLists.txt).
#include "shell/embedded_files.hpp"

namespace quorbin_lib::scripts {

extern const shell::embedded::File desktop_init;  // desktop_init.js

}  // namespace quorbin_lib::scripts
