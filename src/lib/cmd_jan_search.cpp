#include "lib/cmd_jan_search.hpp"

#include <cstdint>
#include <optional>

#include "jan_search/config.hpp"
#include "jan_search/web_search.hpp"

namespace quorbin_lib {

shell::CommandResult cmd_jan_set_serper_key(shell::Invocation& inv) {
  auto key = inv.arg<std::string>("key");
  if (!key) return std::unexpected(std::move(key.error()));
  auto stored = jan_search::set_serper_key(*key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return platform::Value(nullptr);
}

shell::CommandResult cmd_jan_get_serper_key_status(shell::Invocation&) {
  return platform::decode::encode(jan_search::get_serper_key_status());
}

shell::CommandResult cmd_jan_web_search(shell::Invocation& inv) {
  auto query = inv.arg<std::string>("query");
  if (!query) return std::unexpected(std::move(query.error()));
  auto num = inv.arg<std::optional<std::uint64_t>>("numResults");
  if (!num) return std::unexpected(std::move(num.error()));
  auto answer = jan_search::jan_web_search(*query, *num);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return platform::Value(std::move(*answer));
}

}  // namespace quorbin_lib
