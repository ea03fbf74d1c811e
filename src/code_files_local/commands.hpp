#pragma once
// The code-file commands over the store folder. Each resolves the folder afresh, takes no
// lock, and replaces a record file atomically, so readers meet whole records only.
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "code_files_local/store.hpp"

namespace code_files_local {

// The largest record file the commands read; a bigger file counts as unreadable.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{256} << 20;

// Every readable record, newest `updated_at` first (ties keep the folder's order).
std::expected<std::vector<LocalCodeFileMeta>, std::string> list_local_code_files();
std::expected<LocalCodeFile, std::string> save_local_code_file(const SaveLocalFileRequest& req);
std::expected<LocalCodeFile, std::string> read_local_code_file(const std::string& id);
std::expected<LocalCodeFileMeta, std::string> rename_local_code_file(const std::string& id,
                                                                     const std::string& new_name);
// Removing a record that does not exist (or an invalid id) succeeds.
std::expected<void, std::string> delete_local_code_file(const std::string& id);

}  // namespace code_files_local
