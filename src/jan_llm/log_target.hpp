#pragma once
// The log target every part of the local engine writes under.
#include <string_view>

namespace jan_llm {

inline constexpr std::string_view kLogTarget = "quorbin_ai_lib::jan_llm";

}  // namespace jan_llm
