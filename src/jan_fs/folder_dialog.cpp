#include "jan_fs/folder_dialog.hpp"

#include "platform/process.hpp"
#include "platform/text.hpp"

namespace jan_fs {

std::optional<std::string> jan_open_folder_dialog() {
  platform::process::Command cmd;
  cmd.program = "zenity";
  cmd.args = {"--file-selection", "--directory", "--title=Chọn thư mục"};
  // The user may take as long as they like; a path is short, so a small cap suffices.
  auto out = platform::process::run(std::move(cmd), std::nullopt, 64 * 1024);
  if (!out || !out->status || !out->status->success()) return std::nullopt;
  std::string text = platform::text::lossy_utf8(out->out);
  std::string_view trimmed = platform::text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace jan_fs
