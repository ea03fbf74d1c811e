#pragma once
// Folder listing: the documents of a folder, optionally three levels deep, sorted by name.
// Threads: any; no shared state.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/decode.hpp"

namespace jan_fs {

struct LocalFileInfo {
  std::string name;
  std::string path;
  std::uint64_t size_bytes = 0;
  std::string extension;
  bool is_dir = false;
};

// The extension of a file name as raw bytes: the text after the last ".", empty when the
// name has no "." or only a leading one. The listing and the reader share this rule.
std::string_view extension_of(std::string_view name);

// Whether a lower-cased extension is one the listing shows (and the reader reads as text).
bool is_listed_extension(std::string_view lowered);

// Stable sort by the Unicode lower-case form of the name, keys compared byte by byte.
void sort_files(std::vector<LocalFileInfo>& files);

// What one listing may cost. Links to folders can make a walk meet the same tree many times
// over (20 links to "." and 200 files: 1,684,200 records), so the walk stops, and the listing
// fails, as soon as its records would make a reply text longer than `reply_bytes`, or it has
// looked at more than `entries` folder entries.
struct ListBudget {
  std::size_t reply_bytes = std::size_t{64} << 20;
  std::uint64_t entries = 1'000'000;
};

// Errors: "Thư mục không tồn tại: {}", "Đường dẫn không phải thư mục: {}", and the two texts of a
// listing over its budget: "Folder listing too large: the files under {} would make a reply of
// more than {} bytes, the most one listing may send", "Folder listing too large: the walk under
// {} passed {} entries, the most one listing may look at".
std::expected<std::vector<LocalFileInfo>, std::string> jan_list_files(const std::string& folder_path,
                                                                      bool recursive,
                                                                      const ListBudget& budget = {});

}  // namespace jan_fs

PLATFORM_RECORD(jan_fs::LocalFileInfo, name, path, size_bytes, extension, is_dir);
