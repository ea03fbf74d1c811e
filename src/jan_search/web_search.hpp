#pragma once
// Web search through the Serper API, rendered as Markdown context for the model.
// Threads: any; no shared state but the search log.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jan_search {

// The search endpoint of this build (QUORBIN_SERPER_ENDPOINT).
std::string_view serper_endpoint();

// min(requested, 10), or 5 when nothing was asked.
std::uint64_t effective_count(std::optional<std::uint64_t> requested);

// The JSON body of the request: gl, hl, num, q in that order.
std::string search_request_body(std::string_view query, std::uint64_t num);

// The reply turned into the fixed Markdown layout. Never fails.
std::string format_serper_results(std::string_view reply_text, std::string_view query);

struct SearchTarget {
  std::string endpoint;                      // full URL of the search call
  std::filesystem::path log_path;            // the search log
  std::chrono::milliseconds timeout{15000};  // the whole exchange
};
// This build's endpoint, /tmp/jan-search.log and 15 s.
SearchTarget default_search_target();

// Looks the key up, sends one request and answers the Markdown text, or an error text.
std::expected<std::string, std::string> web_search(std::string_view query,
                                                   std::optional<std::uint64_t> num_results,
                                                   const SearchTarget& target);
std::expected<std::string, std::string> jan_web_search(std::string_view query,
                                                       std::optional<std::uint64_t> num_results);

}  // namespace jan_search
