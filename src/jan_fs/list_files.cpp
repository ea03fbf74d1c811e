#include "jan_fs/list_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/handle.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace jan_fs {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> kListedExtensions = {"pdf", "doc",  "docx", "txt", "md",
                                                               "csv", "json", "yaml", "yml"};

}  // namespace

std::string_view extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
  return name.substr(dot + 1);
}

bool is_listed_extension(std::string_view lowered) {
  return std::find(kListedExtensions.begin(), kListedExtensions.end(), lowered) != kListedExtensions.end();
}

namespace {

// The lower-cased extension the rules compare (the case mapping repairs invalid UTF-8 first).
std::string lowered_extension(std::string_view raw_name) {
  return platform::text::to_lower(extension_of(raw_name));
}

constexpr int kDirFlags = O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC;

// Opens the folder `name` of the open folder `parent`; `path` is its whole path, which the
// system would refuse when too long, so the walk does as well.
DIR* open_dir(int parent, const char* name, const std::string& path) {
  if (path.size() >= PATH_MAX) return nullptr;
  platform::unique_fd fd(::openat(parent, name, kDirFlags));
  if (!fd) return nullptr;
  DIR* d = ::fdopendir(fd.get());
  if (d) fd.release();  // the stream owns it now
  return d;
}

// The length of a text as the reply writes it: in quotes, with \" \\ and the short escapes of
// JSON, other control characters as \u00XX.
std::size_t json_text_size(std::string_view text) {
  std::size_t n = text.size() + 2;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
      n += 1;
    else if (u < 0x20)
      n += 5;
  }
  return n;
}

// The bytes one record adds to the reply's JSON array, its comma included.
std::size_t record_size(const LocalFileInfo& f) {
  static constexpr std::size_t kFixed =
      std::string_view(R"({"name":,"path":,"size_bytes":,"extension":,"is_dir":false},)").size();
  return kFixed + json_text_size(f.name) + json_text_size(f.path) + json_text_size(f.extension) +
         fmt::formatted_size("{}", f.size_bytes);
}

// What a walk has spent of its budget.
struct Spent {
  const ListBudget& budget;
  std::size_t reply_bytes = 1;  // "[" and "]", less the last record's comma
  std::uint64_t entries = 0;
  enum class Over { no, reply, entries } over = Over::no;
};

// `path` holds the path of the open folder `dir`; entries are appended to it and cut off
// again, so the walk builds no path object per entry. Entries are looked up relative to the
// open folder, not through their whole path. Stops as soon as `spent` is over its budget.
void walk(DIR* dir_handle, std::string& path, std::vector<LocalFileInfo>& files, std::uint32_t depth,
          Spent& spent) {
  platform::c_ptr<DIR, closedir> dir(dir_handle);
  if (!dir || spent.over != Spent::Over::no) return;
  const int fd = ::dirfd(dir.get());
  // Joined as the path type joins: a separator unless the folder already ends with one.
  if (path.empty() || path.back() != '/') path.push_back('/');
  const std::size_t base = path.size();
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view raw_name = entry->d_name;
    if (raw_name == "." || raw_name == "..") continue;
    if (++spent.entries > spent.budget.entries) {
      spent.over = Spent::Over::entries;
      return;
    }
    // Hidden entries are neither listed nor walked into (.git-like folders are often large).
    if (raw_name.front() == '.') continue;

    // The entry's type says whether it is a folder; only links and file systems that do not
    // report the type need a stat to find out. Files are filtered before their stat.
    const unsigned char type = entry->d_type;
    if (type == DT_DIR) {
      if (depth == 0) continue;
      path.append(raw_name);
      walk(open_dir(fd, entry->d_name, path), path, files, depth - 1, spent);
      path.resize(base);
      if (spent.over != Spent::Over::no) return;
      continue;
    }
    std::optional<std::string> extension;
    if (type != DT_LNK && type != DT_UNKNOWN) {
      extension = lowered_extension(raw_name);
      if (!is_listed_extension(*extension)) continue;
    }
    path.append(raw_name);
    struct stat st {};
    // A dangling link, a race, no permission: skipped.
    if (path.size() >= PATH_MAX || ::fstatat(fd, entry->d_name, &st, 0) != 0) {
      path.resize(base);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (depth > 0) walk(open_dir(fd, entry->d_name, path), path, files, depth - 1, spent);
      path.resize(base);
      if (spent.over != Spent::Over::no) return;
      continue;
    }
    if (!extension) extension = lowered_extension(raw_name);
    if (is_listed_extension(*extension)) {
      files.push_back(LocalFileInfo{
          .name = platform::text::lossy_utf8(raw_name),
          .path = platform::text::lossy_utf8(path),
          .size_bytes = static_cast<std::uint64_t>(st.st_size),
          .extension = std::move(*extension),
          .is_dir = false,
      });
      spent.reply_bytes += record_size(files.back());
      if (spent.reply_bytes > spent.budget.reply_bytes) {
        spent.over = Spent::Over::reply;
        return;
      }
    }
    path.resize(base);
  }
}

void collect(const fs::path& folder, std::vector<LocalFileInfo>& files, std::uint32_t depth, Spent& spent) {
  std::string path = folder.native();
  walk(open_dir(AT_FDCWD, path.c_str(), path), path, files, depth, spent);
}

}  // namespace

std::expected<std::vector<LocalFileInfo>, std::string> jan_list_files(const std::string& folder_path,
                                                                      bool recursive,
                                                                      const ListBudget& budget) {
  struct stat st {};
  if (!platform::paths::check_no_nul(folder_path) || ::stat(folder_path.c_str(), &st) != 0)
    return std::unexpected(
        fmt::format("Thư mục không tồn tại: {}", platform::text::quote_limit(folder_path)));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(
        fmt::format("Đường dẫn không phải thư mục: {}", platform::text::quote_limit(folder_path)));

  std::vector<LocalFileInfo> files;
  Spent spent{.budget = budget};
  collect(fs::path(folder_path), files, recursive ? 3 : 0, spent);
  if (spent.over == Spent::Over::reply)
    return std::unexpected(fmt::format(
        "Folder listing too large: the files under {} would make a reply of more than {} bytes, the most "
        "one listing may send",
        platform::text::quote_limit(folder_path), budget.reply_bytes));
  if (spent.over == Spent::Over::entries)
    return std::unexpected(
        fmt::format("Folder listing too large: the walk under {} passed {} entries, the most one listing "
                    "may look at",
                    platform::text::quote_limit(folder_path), budget.entries));
  sort_files(files);
  return files;
}

void sort_files(std::vector<LocalFileInfo>& files) {
  std::vector<std::string> keys;
  keys.reserve(files.size());
  for (const auto& f : files) keys.push_back(platform::text::to_lower(f.name));
  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp), so this
  // is byte order of the UTF-8 keys with a prefix first.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<LocalFileInfo> sorted;
  sorted.reserve(files.size());
  for (std::size_t i : order) sorted.push_back(std::move(files[i]));
  files = std::move(sorted);
}

}  // namespace jan_fs
