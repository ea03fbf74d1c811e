/*
 * Brings the search key, its status, the web search and the page's log lines to the search code.
 * Calls with arguments are decoded first, and a decoding error is the rejection.
 */
#include "lib/cmd_jan_search.hpp"

#include <cstdint>
#include <optional>

#include "jan_search/config.hpp"
#include "jan_search/debug_log.hpp"
#include "jan_search/web_search.hpp"
#include "lib/reply.hpp"

namespace quorbin_lib {
namespace {
struct SearchArgs {
  std::string query;
  // Stays empty when the page gives no count; it is passed on empty, so no default is chosen here.
  std::optional<std::uint64_t> num_results;
};
}  // namespace
}  // namespace quorbin_lib

// A payload of {"query":"x","numResults":5} fills num_results with 5.
PLATFORM_RECORD(quorbin_lib::SearchArgs, query, (num_results, "numResults"));

namespace quorbin_lib {

shell::CommandResult cmd_jan_set_serper_key(shell::Invocation& inv) {
  auto key = inv.arg<std::string>("key");
  if (!key) return std::unexpected(std::move(key.error()));
  return reply(jan_search::set_serper_key(*key));
}

shell::CommandResult cmd_jan_get_serper_key_status(shell::Invocation&) {
  return platform::decode::encode(jan_search::get_serper_key_status());
}

shell::CommandResult cmd_jan_web_search(shell::Invocation& inv) {
  auto a = inv.args<SearchArgs>();
  if (!a) return std::unexpected(std::move(a.error()));
  return reply(jan_search::jan_web_search(a->query, a->num_results));
}

// The start-up script in setup.cpp also calls this command: its error handlers send their text as
// msg, with "[CRASH] " in front.
shell::CommandResult cmd_jan_debug_log(shell::Invocation& inv) {
  auto msg = inv.arg<std::string>("msg");
  if (!msg) return std::unexpected(std::move(msg.error()));
  jan_search::jan_debug_log(std::move(*msg));
  return platform::Value(nullptr);
}

}  // namespace quorbin_lib
