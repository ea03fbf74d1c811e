/*
 * Logs the message as a format argument, so braces in it stay literal.
 */
#include "jan_search/debug_log.hpp"

#include "platform/log.hpp"

namespace jan_search {

void jan_debug_log(std::string msg) { platform::log::info("quorbin_ai_lib::jan_search", "[JS] {}", msg); }

}  // namespace jan_search
