#pragma once
// The bridge's two scripts, bridge_page_half.js and bridge_relay.js beside this file,
// embedded when the program is built (src/shell/CMakeLists.txt).
#include "shell/embedded_files.hpp"

namespace shell::bridge::scripts {

extern const embedded::File page_half;  // bridge_page_half.js
extern const embedded::File relay;      // bridge_relay.js

}  // namespace shell::bridge::scripts
