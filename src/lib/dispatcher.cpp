/*
 * Routes a page call by name to its handler and makes sure the handler's outcome reaches the
 * responder. dispatch() looks the name up in one constant table, whose entry also decides the
 * thread: the handler either runs at once on the caller's thread or moves with the invocation into
 * a spawned task. Both routes go through run_guarded(), so an exception becomes a rejection
 * instead of leaving the call unanswered.
 */
#include "lib/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include "lib/cmd_build_info.hpp"
#include "lib/cmd_cloud_chat.hpp"
#include "lib/cmd_code_files.hpp"
#include "lib/cmd_code_runner.hpp"
#include "lib/cmd_google_auth.hpp"
#include "lib/cmd_html_preview.hpp"
#include "lib/cmd_jan_fs.hpp"
#include "lib/cmd_jan_iris.hpp"
#include "lib/cmd_jan_llm_chat.hpp"
#include "lib/cmd_jan_llm_models.hpp"
#include "lib/cmd_jan_llm_server.hpp"
#include "lib/cmd_jan_search.hpp"
#include "platform/runtime.hpp"

namespace quorbin_lib {
namespace {

using enum RunsOn;

// The size must match the number of rows. With too many rows the array does not compile; with too
// few it does, and the spare entries get an empty name and a null handler, which a lookup of ""
// would then find.
constexpr std::array<CommandEntry, 32> kTable{{
    // local model server
    {"jan_find_paths", Worker, &cmd_jan_find_paths},
    {"jan_detect_hardware", Worker, &cmd_jan_detect_hardware},
    {"jan_load_model", Worker, &cmd_jan_load_model},
    {"jan_unload_model", Worker, &cmd_jan_unload_model},
    {"jan_get_status", Worker, &cmd_jan_get_status},
    // chat
    {"jan_stream_chat", Worker, &cmd_jan_stream_chat},
    {"call_gemma4", Worker, &cmd_call_gemma4},
    // models
    {"jan_list_models", Worker, &cmd_jan_list_models},
    {"jan_list_nano_quants", Worker, &cmd_jan_list_nano_quants},
    {"jan_check_default_model", Worker, &cmd_jan_check_default_model},
    {"jan_download_model", Worker, &cmd_jan_download_model},
    // search and images
    {"jan_set_serper_key", Worker, &cmd_jan_set_serper_key},
    {"jan_get_serper_key_status", Worker, &cmd_jan_get_serper_key_status},
    {"jan_web_search", Worker, &cmd_jan_web_search},
    {"jan_iris_generate", Worker, &cmd_jan_iris_generate},
    // documents
    {"jan_list_files", Worker, &cmd_jan_list_files},
    {"jan_read_file", Worker, &cmd_jan_read_file},
    {"jan_read_file_base64", Worker, &cmd_jan_read_file_base64},
    {"jan_open_folder_dialog", Worker, &cmd_jan_open_folder_dialog},
    {"jan_open_file", MainThread, &cmd_jan_open_file},
    {"jan_debug_log", MainThread, &cmd_jan_debug_log},
    // code files
    {"get_local_code_files_dir", MainThread, &cmd_get_local_code_files_dir},
    {"list_local_code_files", Worker, &cmd_list_local_code_files},
    {"save_local_code_file", Worker, &cmd_save_local_code_file},
    {"read_local_code_file", Worker, &cmd_read_local_code_file},
    {"rename_local_code_file", Worker, &cmd_rename_local_code_file},
    {"delete_local_code_file", Worker, &cmd_delete_local_code_file},
    // running code
    {"run_native_code", Worker, &cmd_run_native_code},
    {"check_native_runtimes", Worker, &cmd_check_native_runtimes},
    {"open_html_preview", Worker, &cmd_open_html_preview},
    // shell
    {"get_app_build_info", MainThread, &cmd_get_app_build_info},
    {"open_google_auth", Worker, &cmd_open_google_auth},
}};

// Errors the handler returns pass through unchanged; only exceptions are converted. One whose
// what() is "bad path" rejects with "command failed: bad path", and a thrown object not derived
// from std::exception rejects with the bare "command failed".
shell::CommandResult run_guarded(Handler h, shell::Invocation& inv) {
  try {
    return h(inv);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("command failed: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("command failed"));
  }
}

}  // namespace

std::span<const CommandEntry> command_table() { return kTable; }

// Compares names exactly, case included, and takes the first match, so a duplicated name would
// hide the later row. The pointer refers to the constant table and stays valid for the whole run.
const CommandEntry* find_command(std::string_view name) {
  auto it = std::ranges::find(kTable, name, &CommandEntry::name);
  return it == kTable.end() ? nullptr : &*it;
}

bool dispatch(shell::Invocation&& inv) {
  const CommandEntry* e = find_command(inv.command);
  // Nothing has been moved from inv yet, which is what lets the caller still reject it after a
  // false return.
  if (!e) return false;
  if (e->runs_on == RunsOn::MainThread) {
    inv.responder.respond(run_guarded(e->handler, inv));
    return true;
  }
  // The task owns the invocation, since the caller's object may be gone by the time a worker runs
  // it. The lambda is mutable because the handler and the responder need a non-const invocation.
  platform::runtime::spawn(
      [h = e->handler, inv = std::move(inv)]() mutable { inv.responder.respond(run_guarded(h, inv)); });
  return true;
}

}  // namespace quorbin_lib
