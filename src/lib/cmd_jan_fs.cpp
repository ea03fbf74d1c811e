#include "lib/cmd_jan_fs.hpp"

#include <malloc.h>

#include <algorithm>

#include "jan_fs/base64_file.hpp"
#include "jan_fs/folder_dialog.hpp"
#include "jan_fs/list_files.hpp"
#include "jan_fs/open_file.hpp"
#include "jan_fs/read_file.hpp"
#include "lib/reply.hpp"
#include "platform/try.hpp"
#include "shell/bridge_protocol.hpp"

namespace quorbin_lib {
namespace {
// Records from which a listing's memory is handed back to the system after the reply.
constexpr std::size_t kLargeListing = 2000;

struct ListArgs {
  std::string folder_path;
  bool recursive = false;
};
}  // namespace
}  // namespace quorbin_lib

PLATFORM_RECORD(quorbin_lib::ListArgs, (folder_path, "folderPath"), recursive);

namespace quorbin_lib {

shell::CommandResult cmd_jan_list_files(shell::Invocation& inv) {
  auto a = PLATFORM_TRY(inv.args<ListArgs>());
  // The listing's own budget, and never more than a reply can carry to the page.
  jan_fs::ListBudget budget;
  budget.reply_bytes = std::min(budget.reply_bytes, shell::bridge::kMaxReplyValueBytes);
  auto files = jan_fs::jan_list_files(a.folder_path, a.recursive, budget);
  if (!files) {
    // A walk stopped at its budget has just freed up to a budget's worth of records.
    ::malloc_trim(0);
    return std::unexpected(std::move(files.error()));
  }
  if (files->size() < kLargeListing) return reply(std::move(files));
  // A large listing is answered here, so that the memory its records and reply took goes back
  // to the system as soon as they are freed instead of staying with the worker's heap.
  inv.responder.resolve(platform::decode::encode(std::move(*files)));
  ::malloc_trim(0);
  return platform::Value(nullptr);  // never sent: the call has its answer
}

shell::CommandResult cmd_jan_read_file(shell::Invocation& inv) {
  auto path = PLATFORM_TRY(inv.arg<std::string>("filePath"));
  return reply(jan_fs::jan_read_file(path));
}

shell::CommandResult cmd_jan_read_file_base64(shell::Invocation& inv) {
  auto path = PLATFORM_TRY(inv.arg<std::string>("filePath"));
  // The reply is the text in quotes; a longer one would never reach the page.
  return reply(jan_fs::jan_read_file_base64(path, shell::bridge::kMaxReplyValueBytes - 2));
}

shell::CommandResult cmd_jan_open_folder_dialog(shell::Invocation&) {
  return platform::decode::encode(jan_fs::jan_open_folder_dialog());
}

shell::CommandResult cmd_jan_open_file(shell::Invocation& inv) {
  auto path = PLATFORM_TRY(inv.arg<std::string>("path"));
  return reply(jan_fs::jan_open_file(std::move(path)));
}

}  // namespace quorbin_lib
