#pragma once
// The append-only search log. It holds the user's queries, so it is never opened through a
// link and is created readable by its owner only.
// Threads: any; each line goes out in one append.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace jan_search {

inline constexpr std::string_view kSearchLogPath = "/tmp/jan-search.log";

// "2025-03-07 09:05:01" in local time.
std::string format_local_time(std::chrono::system_clock::time_point t);

// Appends "[local time] entry\n" to the log; failures are ignored.
void append_search_log(std::string_view entry);
void append_search_log_to(const std::filesystem::path& log, std::string_view entry);

}  // namespace jan_search
