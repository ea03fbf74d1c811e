#include "lib/cmd_code_runner.hpp"

#include "code_runner/probe.hpp"
#include "code_runner/runner.hpp"
#include "lib/reply.hpp"
#include "platform/try.hpp"

namespace quorbin_lib {
namespace {
struct RunArgs {
  std::string language;
  std::string code;
};
}  // namespace
}  // namespace quorbin_lib

PLATFORM_RECORD(quorbin_lib::RunArgs, language, code);

namespace quorbin_lib {

shell::CommandResult cmd_run_native_code(shell::Invocation& inv) {
  auto a = PLATFORM_TRY(inv.args<RunArgs>());
  return reply(code_runner::run_native_code(std::move(a.language), std::move(a.code)));
}

shell::CommandResult cmd_check_native_runtimes(shell::Invocation&) {
  // The probe's result is encoded directly, without reply(), because it carries no error text to
  // turn into a rejection.
  return platform::decode::encode(code_runner::check_native_runtimes());
}

}  // namespace quorbin_lib
