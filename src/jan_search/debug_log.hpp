#pragma once
// Threads: any (it is a log record).
#include <string>

namespace jan_search {

// One Info record "[JS] {msg}" under quorbin_ai_lib::jan_search; the text goes in unchanged.
void jan_debug_log(std::string msg);

}  // namespace jan_search
