#include "lib/cmd_code_files.hpp"

#include "code_files_local/commands.hpp"
#include "code_files_local/store_dir.hpp"
#include "lib/reply.hpp"
#include "platform/try.hpp"

namespace quorbin_lib {
namespace {
struct RenameArgs {
  std::string id;
  std::string new_name;
};
}  // namespace
}  // namespace quorbin_lib

// The page's key differs from the field name: {"id":"a","newName":"b"} gives id "a" and new_name
// "b".
PLATFORM_RECORD(quorbin_lib::RenameArgs, id, (new_name, "newName"));

namespace quorbin_lib {

shell::CommandResult cmd_get_local_code_files_dir(shell::Invocation&) {
  return reply(code_files_local::get_local_code_files_dir());
}

shell::CommandResult cmd_list_local_code_files(shell::Invocation&) {
  return reply(code_files_local::list_local_code_files());
}

shell::CommandResult cmd_save_local_code_file(shell::Invocation& inv) {
  auto req = PLATFORM_TRY(inv.arg<code_files_local::SaveLocalFileRequest>("req"));
  return reply(code_files_local::save_local_code_file(req));
}

shell::CommandResult cmd_read_local_code_file(shell::Invocation& inv) {
  auto id = PLATFORM_TRY(inv.arg<std::string>("id"));
  return reply(code_files_local::read_local_code_file(id));
}

shell::CommandResult cmd_rename_local_code_file(shell::Invocation& inv) {
  auto a = PLATFORM_TRY(inv.args<RenameArgs>());
  return reply(code_files_local::rename_local_code_file(a.id, a.new_name));
}

shell::CommandResult cmd_delete_local_code_file(shell::Invocation& inv) {
  auto id = PLATFORM_TRY(inv.arg<std::string>("id"));
  return reply(code_files_local::delete_local_code_file(id));
}

}  // namespace quorbin_lib
