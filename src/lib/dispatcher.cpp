#include "lib/dispatcher.hpp"

#include <array>
#include <exception>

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
#include "lib/sync_commands.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace quorbin_lib {
namespace {

constexpr auto D = Way::Dispatcher;
constexpr auto T = Way::Task;

// Grouped by length in bytes; within a group, in comparison order.
constexpr std::array<CommandEntry, 32> kTable{{
    {"call_gemma4", T, &cmd_call_gemma4},
    {"jan_read_file", T, &cmd_jan_read_file},
    {"jan_open_file", D, &cmd_jan_open_file},
    {"jan_debug_log", D, &cmd_jan_debug_log},
    {"jan_list_files", T, &cmd_jan_list_files},
    {"jan_find_paths", T, &cmd_jan_find_paths},
    {"jan_get_status", T, &cmd_jan_get_status},
    {"jan_load_model", T, &cmd_jan_load_model},
    {"jan_web_search", T, &cmd_jan_web_search},
    {"jan_list_models", T, &cmd_jan_list_models},
    {"jan_stream_chat", T, &cmd_jan_stream_chat},
    {"run_native_code", T, &cmd_run_native_code},
    {"open_google_auth", T, &cmd_open_google_auth},
    {"jan_unload_model", T, &cmd_jan_unload_model},
    {"jan_iris_generate", T, &cmd_jan_iris_generate},
    {"open_html_preview", T, &cmd_open_html_preview},
    {"get_app_build_info", D, &cmd_get_app_build_info},
    {"jan_download_model", T, &cmd_jan_download_model},
    {"jan_set_serper_key", T, &cmd_jan_set_serper_key},
    {"jan_detect_hardware", T, &cmd_jan_detect_hardware},
    {"jan_read_file_base64", T, &cmd_jan_read_file_base64},
    {"jan_list_nano_quants", T, &cmd_jan_list_nano_quants},
    {"read_local_code_file", T, &cmd_read_local_code_file},
    {"save_local_code_file", T, &cmd_save_local_code_file},
    {"check_native_runtimes", T, &cmd_check_native_runtimes},
    {"list_local_code_files", T, &cmd_list_local_code_files},
    {"jan_open_folder_dialog", T, &cmd_jan_open_folder_dialog},
    {"delete_local_code_file", T, &cmd_delete_local_code_file},
    {"rename_local_code_file", T, &cmd_rename_local_code_file},
    {"jan_check_default_model", T, &cmd_jan_check_default_model},
    {"get_local_code_files_dir", D, &cmd_get_local_code_files_dir},
    {"jan_get_serper_key_status", T, &cmd_jan_get_serper_key_status},
}};

constexpr std::size_t kMinLen = 11;
constexpr std::size_t kMaxLen = 25;

// Index of the first entry of each length (kMaxLen + 2 slots; empty groups are fine).
// Computed from the table, so an entry put in the wrong group fails the unit test, not the lookup.
constexpr auto kGroupStart = [] {
  std::array<std::size_t, kMaxLen + 2> start{};
  std::size_t i = 0;
  for (std::size_t len = 0; len <= kMaxLen + 1; ++len) {
    while (i < kTable.size() && kTable[i].name.size() < len) ++i;
    start[len] = i;
  }
  return start;
}();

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

const CommandEntry* find_command(std::string_view name) {
  const auto len = name.size();
  if (len < kMinLen || len > kMaxLen) return nullptr;
  for (std::size_t i = kGroupStart[len]; i < kGroupStart[len + 1]; ++i) {
    if (kTable[i].name == name) return &kTable[i];
  }
  return nullptr;
}

bool dispatch(shell::Invocation&& inv) {
  const CommandEntry* e = find_command(inv.command);
  if (!e) return false;
  if (e->way == Way::Dispatcher) {
    inv.responder.respond(run_guarded(e->handler, inv));
    return true;
  }
  platform::runtime::spawn(
      [h = e->handler, inv = std::move(inv)]() mutable { inv.responder.respond(run_guarded(h, inv)); });
  return true;
}

}  // namespace quorbin_lib
