/*
 * Copies the build-time version and build constants into a sorted JSON object and returns it as an
 * ordered value.
 */
#include "lib/build_info.hpp"

#include <string>

#include "lib/app_identity.hpp"

namespace quorbin_lib {

platform::Value get_app_build_info() {
  platform::SortedJson info;
  info["version"] = std::string(kVersion);
  info["build"] = std::string(kBuild);
  return platform::to_ordered(info);
}

}  // namespace quorbin_lib
