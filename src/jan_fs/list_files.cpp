#include "jan_fs/list_files.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace jan_fs {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> kListedExtensions = {"pdf", "doc",  "docx", "txt", "md",
                                                               "csv", "json", "yaml", "yml"};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

platform::Value to_value(const LocalFileInfo& info) {
  platform::Value v = platform::Value::object();
  v["name"] = info.name;
  v["path"] = info.path;
  v["size_bytes"] = info.size_bytes;
  v["extension"] = info.extension;
  v["is_dir"] = info.is_dir;
  return v;
}

platform::Value to_value(const std::vector<LocalFileInfo>& files) { return platform::to_array(files); }

std::string_view extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
  return name.substr(dot + 1);
}

bool is_listed_extension(std::string_view lowered) {
  return std::find(kListedExtensions.begin(), kListedExtensions.end(), lowered) != kListedExtensions.end();
}

void collect_files(const fs::path& folder, std::vector<LocalFileInfo>& files, std::uint32_t depth) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view raw_name = entry->d_name;
    if (raw_name == "." || raw_name == "..") continue;
    // Hidden entries are neither listed nor walked into; checked before the stat because
    // the outcome is the same and .git-like folders are often large.
    std::string name = platform::text::lossy_utf8(raw_name);
    if (!name.empty() && name.front() == '.') continue;

    fs::path entry_path = folder / fs::path(std::string(raw_name));
    struct stat st {};
    if (::stat(entry_path.c_str(), &st) != 0) continue;  // dangling link, race, no permission

    if (S_ISDIR(st.st_mode)) {
      if (depth > 0) collect_files(entry_path, files, depth - 1);
      continue;
    }
    std::string extension = platform::text::to_lower(platform::text::lossy_utf8(extension_of(raw_name)));
    if (!is_listed_extension(extension)) continue;
    files.push_back(LocalFileInfo{
        .name = std::move(name),
        .path = platform::paths::to_text(entry_path),
        .size_bytes = static_cast<std::uint64_t>(st.st_size),
        .extension = std::move(extension),
        .is_dir = false,
    });
  }
}

std::expected<std::vector<LocalFileInfo>, std::string> jan_list_files(const std::string& folder_path,
                                                                      bool recursive) {
  struct stat st {};
  if (!platform::paths::check_no_nul(folder_path) || ::stat(folder_path.c_str(), &st) != 0)
    return std::unexpected(fmt::format("Thư mục không tồn tại: {}", folder_path));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(fmt::format("Đường dẫn không phải thư mục: {}", folder_path));

  std::vector<LocalFileInfo> files;
  collect_files(fs::path(folder_path), files, recursive ? 3 : 0);
  sort_files(files);
  return files;
}

void sort_files(std::vector<LocalFileInfo>& files) {
  std::vector<std::pair<std::string, LocalFileInfo>> keyed;
  keyed.reserve(files.size());
  for (auto& f : files) keyed.emplace_back(platform::text::to_lower(f.name), std::move(f));
  // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp), so this
  // is byte order of the UTF-8 keys with a prefix first.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  files.clear();
  for (auto& [key, f] : keyed) files.push_back(std::move(f));
}

}  // namespace jan_fs
