#pragma once
#include "platform/json.hpp"

namespace quorbin_lib {

// {"build":"180","version":"0.1.2"}, keys in sorted order.
platform::Value get_app_build_info();

}  // namespace quorbin_lib
