#include "lib/cmd_code_files.hpp"

#include "code_files_local/commands.hpp"

namespace quorbin_lib {

shell::CommandResult cmd_list_local_code_files(shell::Invocation&) {
  auto list = code_files_local::list_local_code_files();
  if (!list) return std::unexpected(std::move(list.error()));
  return platform::decode::encode(*list);
}

shell::CommandResult cmd_save_local_code_file(shell::Invocation& inv) {
  auto req = inv.arg<code_files_local::SaveLocalFileRequest>("req");
  if (!req) return std::unexpected(std::move(req.error()));
  auto rec = code_files_local::save_local_code_file(*req);
  if (!rec) return std::unexpected(std::move(rec.error()));
  return platform::decode::encode(*rec);
}

shell::CommandResult cmd_read_local_code_file(shell::Invocation& inv) {
  auto id = inv.arg<std::string>("id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto rec = code_files_local::read_local_code_file(*id);
  if (!rec) return std::unexpected(std::move(rec.error()));
  return platform::decode::encode(*rec);
}

shell::CommandResult cmd_rename_local_code_file(shell::Invocation& inv) {
  auto id = inv.arg<std::string>("id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto new_name = inv.arg<std::string>("newName");
  if (!new_name) return std::unexpected(std::move(new_name.error()));
  auto meta = code_files_local::rename_local_code_file(*id, *new_name);
  if (!meta) return std::unexpected(std::move(meta.error()));
  return platform::decode::encode(*meta);
}

shell::CommandResult cmd_delete_local_code_file(shell::Invocation& inv) {
  auto id = inv.arg<std::string>("id");
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto r = code_files_local::delete_local_code_file(*id); !r)
    return std::unexpected(std::move(r.error()));
  return platform::Value(nullptr);
}

}  // namespace quorbin_lib
