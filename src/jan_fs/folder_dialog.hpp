#pragma once
// The desktop's folder chooser (zenity).
// Threads: any worker; each call runs its own dialog process and waits for it.
#include <optional>
#include <string>

namespace jan_fs {

// The chosen folder's path, or none when no folder was chosen or zenity could not run.
std::optional<std::string> jan_open_folder_dialog();

}  // namespace jan_fs
