#include "lib/cmd_code_runner.hpp"

#include "code_runner/probe.hpp"
#include "code_runner/runner.hpp"

namespace quorbin_lib {

shell::CommandResult cmd_run_native_code(shell::Invocation& inv) {
  auto language = inv.arg<std::string>("language");
  if (!language) return std::unexpected(std::move(language.error()));
  auto code = inv.arg<std::string>("code");
  if (!code) return std::unexpected(std::move(code.error()));
  auto result = code_runner::run_native_code(std::move(*language), std::move(*code));
  if (!result) return std::unexpected(std::move(result.error()));
  return platform::decode::encode(*result);
}

shell::CommandResult cmd_check_native_runtimes(shell::Invocation&) {
  return platform::decode::encode(code_runner::check_native_runtimes());
}

}  // namespace quorbin_lib
