#pragma once
// The code-file store folder: ~/.scrivlo-desktop/code-files, resolved afresh every time.
// Threads: any; making a folder that exists already is no error.
#include <expected>
#include <filesystem>
#include <string>

namespace code_files_local {

// The folder, created with its missing parents when nothing exists at that path (an existing
// path of any kind is returned unchanged). Errors: "Cannot determine home directory",
// "Cannot create code-files directory: {}".
std::expected<std::filesystem::path, std::string> code_files_dir();

// The command: the folder's path as text (invalid UTF-8 replaced by U+FFFD).
std::expected<std::string, std::string> get_local_code_files_dir();

}  // namespace code_files_local
