#pragma once
// The application's identity values, fixed at build time.
#include <string_view>

namespace quorbin_lib {

inline constexpr std::string_view kProductName = "Quorbin AI";
inline constexpr std::string_view kVersion = "0.1.2";
inline constexpr std::string_view kBuild = "180";
inline constexpr std::string_view kIdentifier = "com.quorai.code";

}  // namespace quorbin_lib
