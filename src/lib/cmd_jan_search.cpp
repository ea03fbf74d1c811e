/*
 * Passes the page's search calls to jan_search, with arguments decoded first so that a bad one
 * never reaches it. The key itself is handed over here, and the page can ask for its status
 * separately.
 */
#include "lib/cmd_jan_search.hpp"

#include <cstdint>
#include <optional>

#include "jan_search/config.hpp"
#include "jan_search/debug_log.hpp"
#include "jan_search/web_search.hpp"
#include "lib/reply.hpp"
#include "platform/try.hpp"

namespace quorbin_lib {
namespace {
struct SearchArgs {
  std::string query;
  // Absent or null leaves the choice to jan_web_search; -1 or 2.5 is rejected because the value
  // must fit an unsigned integer.
  std::optional<std::uint64_t> num_results;
};
}  // namespace
}  // namespace quorbin_lib

PLATFORM_RECORD(quorbin_lib::SearchArgs, query, (num_results, "numResults"));

namespace quorbin_lib {

shell::CommandResult cmd_jan_set_serper_key(shell::Invocation& inv) {
  auto key = PLATFORM_TRY(inv.arg<std::string>("key"));
  return reply(jan_search::set_serper_key(key));
}

shell::CommandResult cmd_jan_get_serper_key_status(shell::Invocation&) {
  return platform::decode::encode(jan_search::get_serper_key_status());
}

shell::CommandResult cmd_jan_web_search(shell::Invocation& inv) {
  auto a = PLATFORM_TRY(inv.args<SearchArgs>());
  return reply(jan_search::jan_web_search(a.query, a.num_results));
}

shell::CommandResult cmd_jan_debug_log(shell::Invocation& inv) {
  auto msg = PLATFORM_TRY(inv.arg<std::string>("msg"));
  jan_search::jan_debug_log(std::move(msg));
  return platform::Value(nullptr);
}

}  // namespace quorbin_lib
