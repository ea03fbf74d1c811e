#include "lib/cmd_jan_fs.hpp"

#include <malloc.h>

#include "jan_fs/base64_file.hpp"
#include "jan_fs/folder_dialog.hpp"
#include "jan_fs/list_files.hpp"
#include "jan_fs/read_file.hpp"

namespace quorbin_lib {

namespace {
// Records from which a listing's memory is handed back to the system after the reply.
constexpr std::size_t kLargeListing = 2000;
}  // namespace

shell::CommandResult cmd_jan_list_files(shell::Invocation& inv) {
  auto folder = inv.arg<std::string>("folderPath");
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto recursive = inv.arg<bool>("recursive");
  if (!recursive) return std::unexpected(std::move(recursive.error()));
  auto files = jan_fs::jan_list_files(*folder, *recursive);
  if (!files) return std::unexpected(std::move(files.error()));
  if (files->size() < kLargeListing) return platform::decode::encode(std::move(*files));
  // A large listing is answered here, so that the memory its records and reply took goes back
  // to the system as soon as they are freed instead of staying with the worker's heap.
  inv.responder.resolve(platform::decode::encode(std::move(*files)));
  ::malloc_trim(0);
  return platform::Value(nullptr);  // never sent: the call has its answer
}

shell::CommandResult cmd_jan_read_file(shell::Invocation& inv) {
  auto path = inv.arg<std::string>("filePath");
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = jan_fs::jan_read_file(*path);
  if (!text) return std::unexpected(std::move(text.error()));
  return platform::Value(std::move(*text));
}

shell::CommandResult cmd_jan_read_file_base64(shell::Invocation& inv) {
  auto path = inv.arg<std::string>("filePath");
  if (!path) return std::unexpected(std::move(path.error()));
  auto encoded = jan_fs::jan_read_file_base64(*path);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  return platform::Value(std::move(*encoded));
}

shell::CommandResult cmd_jan_open_folder_dialog(shell::Invocation&) {
  auto chosen = jan_fs::jan_open_folder_dialog();
  if (!chosen) return platform::Value(nullptr);
  return platform::Value(std::move(*chosen));
}

}  // namespace quorbin_lib
