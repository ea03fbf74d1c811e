#include "code_files_local/commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "code_files_local/store_dir.hpp"
#include "platform/crypto.hpp"
#include "platform/handle.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"

namespace code_files_local {
namespace fs = std::filesystem;
namespace {

using platform::os_error;

fs::path record_path(const fs::path& dir, std::string_view id) { return dir / (std::string(id) + ".json"); }

// The record file's bytes, or why there are none. Only a regular file (through a link
// too) of at most kMaxRecordBytes is read: the open never waits for a FIFO's writer, and a
// device or socket is never read, so no entry of the folder can hang a command or fill
// memory.
std::expected<std::string, std::string> read_bytes(const fs::path& p) {
  const platform::unique_fd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes)
    return std::unexpected(std::string("larger than a record can be"));
  // The limit holds for a file that grows while it is read, too.
  return platform::paths::read_to_end(fd.get(), kMaxRecordBytes);
}

// The record file as text, for read and rename: bytes that are not UTF-8 make it
// unreadable, like a missing file.
std::expected<std::string, std::string> read_text(const fs::path& p) {
  auto bytes = read_bytes(p);
  if (bytes && !platform::text::is_valid_utf8(*bytes))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

std::expected<LocalCodeFile, std::string> read_record(const fs::path& p) {
  return parse_record(PLATFORM_TRY(read_bytes(p)));
}

std::uint64_t size_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

constexpr std::string_view kTempPrefix = ".tmp-";
constexpr std::size_t kTempRandom = 12;

bool all_of(std::string_view s, std::string_view chars) {
  return s.find_first_not_of(chars) == std::string_view::npos;
}

// The process id in a temporary file's name, "<prefix><pid>-<12 letters or digits>"; 0 for
// "<prefix><12 letters or digits>" (an older form), which no running save owns; none for
// any other name. A record's name, its id and ".json", is never one, whatever the id.
std::optional<long> temp_owner(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || name.ends_with(".json")) return std::nullopt;
  std::string_view rest = name.substr(kTempPrefix.size());
  if (rest.size() < kTempRandom || !all_of(rest.substr(rest.size() - kTempRandom), platform::crypto::kAlnum))
    return std::nullopt;
  rest.remove_suffix(kTempRandom);
  if (rest.empty()) return 0;
  if (!rest.ends_with('-')) return std::nullopt;
  rest.remove_suffix(1);
  long pid = 0;
  if (rest.empty() || !all_of(rest, "0123456789")) return std::nullopt;
  if (std::from_chars(rest.data(), rest.data() + rest.size(), pid).ec != std::errc() || pid <= 0)
    return std::nullopt;
  return pid;
}

// Removes what interrupted saves (a host killed while writing) left in the store.
void remove_stale_temps(const fs::path& dir) { platform::paths::remove_leftovers(dir, temp_owner); }

// The store folder; the first time this process uses it, cleared of stale temporary files.
std::expected<fs::path, std::string> open_store() {
  auto dir = code_files_dir();
  if (!dir) return dir;
  static std::mutex m;
  static std::set<std::string> swept;
  std::lock_guard l(m);
  if (swept.insert(dir->string()).second) remove_stale_temps(*dir);
  return dir;
}

// Replaces the record file whole: a temporary file in the store folder, then a rename over
// the record, so readers meet the old record or the new one and a failed write leaves the
// old one in place. The temporary name has a short bounded length (not derived from the
// id), so every id whose record name fits the file system can be written; its only dot
// leads it, so a listing never takes it for a record. It carries the process id, so that
// what an interrupted save leaves can be told from what a running one writes.
std::expected<void, std::string> replace_record(const fs::path& p, std::string_view text) {
  return platform::paths::write_atomic(p, text, 0666, [] {
    return std::string(kTempPrefix) + std::to_string(::getpid()) + "-" +
           platform::crypto::random_string(kTempRandom, platform::crypto::kAlnum);
  });
}

// The id is the page's own argument, of any length: the error quotes only its start.
std::string not_found(std::string_view id) { return "File not found: " + platform::text::quote_limit(id); }

// "json" exactly, after the last dot; a name whose only dot leads it has no extension.
bool has_json_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

}  // namespace

std::expected<std::vector<LocalCodeFileMeta>, std::string> list_local_code_files() {
  const fs::path dir = PLATFORM_TRY(open_store());
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected("Cannot read code-files directory: " + os_error(errno));
  std::vector<LocalCodeFileMeta> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!has_json_extension(name)) continue;
    const fs::path p = dir / std::string(name);
    auto rec = read_record(p);
    if (!rec) continue;
    out.push_back(meta_of(*rec, size_of(p)));
  }
  ::closedir(d);
  std::stable_sort(out.begin(), out.end(), [](const LocalCodeFileMeta& a, const LocalCodeFileMeta& b) {
    return a.updated_at > b.updated_at;
  });
  return out;
}

std::expected<LocalCodeFile, std::string> save_local_code_file(const SaveLocalFileRequest& req) {
  const fs::path dir = PLATFORM_TRY(open_store());
  const std::string now = now_iso();
  LocalCodeFile rec;
  if (!req.id) {
    rec.id = new_id();
    rec.created_at = now;
  } else {
    if (!is_valid_id(*req.id))
      return std::unexpected(std::string("Cannot write file: the id is not a valid file name"));
    rec.id = *req.id;
    auto stored = read_record(record_path(dir, rec.id));
    rec.created_at = stored ? stored->created_at : now;
  }
  rec.name = req.name;
  rec.language = req.language;
  rec.code = req.code;
  rec.updated_at = now;
  auto text = record_text(rec);
  if (!text) return std::unexpected("Serialization error: " + text.error());
  if (auto w = replace_record(record_path(dir, rec.id), *text); !w)
    return std::unexpected("Cannot write file: " + w.error());
  return rec;
}

std::expected<LocalCodeFile, std::string> read_local_code_file(const std::string& id) {
  const fs::path dir = PLATFORM_TRY(open_store());
  if (!is_valid_id(id)) return std::unexpected(not_found(id));
  auto bytes = read_text(record_path(dir, id));
  if (!bytes) return std::unexpected(not_found(id));
  auto rec = parse_record(*bytes);
  if (!rec) return std::unexpected("Invalid file data: " + rec.error());
  return rec;
}

std::expected<LocalCodeFileMeta, std::string> rename_local_code_file(const std::string& id,
                                                                     const std::string& new_name) {
  const fs::path dir = PLATFORM_TRY(open_store());
  if (!is_valid_id(id)) return std::unexpected(not_found(id));
  const fs::path p = record_path(dir, id);
  auto bytes = read_text(p);
  if (!bytes) return std::unexpected(not_found(id));
  auto rec = parse_record(*bytes);
  if (!rec) return std::unexpected("Invalid data: " + rec.error());
  rec->name = new_name;
  rec->updated_at = now_iso();
  auto text = record_text(*rec);
  if (!text) return std::unexpected("Serialization error: " + text.error());
  if (auto w = replace_record(p, *text); !w) return std::unexpected("Cannot write: " + w.error());
  return meta_of(*rec, size_of(p));
}

std::expected<void, std::string> delete_local_code_file(const std::string& id) {
  const fs::path dir = PLATFORM_TRY(open_store());
  if (!is_valid_id(id)) return {};
  const fs::path p = record_path(dir, id);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  // unlink removes a link itself, never its target, and refuses a folder.
  if (::unlink(p.c_str()) != 0) return std::unexpected("Cannot delete file: " + os_error(errno));
  return {};
}

}  // namespace code_files_local
