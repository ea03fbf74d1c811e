#pragma once
// Folders and safe file handling.
// Threads: any; the environment it reads is changed only at start-up.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/handle.hpp"

namespace platform::paths {

// HOME when set and not empty, else the home directory of the user's passwd entry.
std::optional<std::filesystem::path> home_dir();
// TMPDIR when set (and not empty), else /tmp.
std::filesystem::path temp_dir();
// Per-user folders of the application: XDG_DATA_HOME (else ~/.local/share) and
// XDG_CACHE_HOME (else ~/.cache), each joined with the identifier.
std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier);
std::expected<std::filesystem::path, std::string> app_cache_dir(std::string_view identifier);
// The running executable (/proc/self/exe).
std::expected<std::filesystem::path, std::string> current_exe();
// A helper program that ships with the host, by file name: beside the executable (the build
// tree, `make install`), else in <prefix>/lib/quorbin-ai/ for a host in <prefix>/bin (the
// Debian package keeps helpers off the user's PATH). When neither exists, the path beside
// the executable, so that the failure to start it names that place. `override_env`, when set
// and not empty in the environment, names the program instead.
std::expected<std::filesystem::path, std::string> helper_program(std::string_view name,
                                                                 const char* override_env = nullptr);

// Path text for logs and replies: bytes converted with invalid UTF-8 replaced by U+FFFD.
std::string to_text(const std::filesystem::path& p);

// Refuses a path holding a NUL byte, so no C call silently cuts it.
std::expected<void, std::string> check_no_nul(std::string_view path);

// Creates a new file exclusively, never following a link (O_CREAT|O_EXCL|O_NOFOLLOW).
std::expected<unique_fd, std::string> create_new(const std::filesystem::path& p, mode_t mode = 0600);
// Closes a file just written and gives close's error (errno): a failed close can mean that
// written data was lost, where the destructor's close says nothing.
std::expected<void, int> close_checked(unique_fd&& fd);
// How open_own_file uses a file.
enum class OwnFileUse {
  read,
  append,   // created with `mode` when missing
  replace,  // created with `mode` when missing, emptied once it passed the checks
};
// Opens a file at a name that someone else may have planted something at (a fixed name in a
// shared temporary folder): never through a link at the last step, never blocking on a FIFO
// or device, and only a regular file of this user that has no other name (no hard link to
// another of the user's files). The descriptor is blocking once checked.
std::expected<unique_fd, std::string> open_own_file(const std::filesystem::path& p, OwnFileUse use,
                                                    mode_t mode = 0600);
// Creates a private (0700) folder with a unique name under `parent` (default temp_dir()).
std::expected<std::filesystem::path, std::string> make_private_dir(
    std::string_view prefix, std::optional<std::filesystem::path> parent = std::nullopt);
// Whether the path's metadata can be read (links followed); says nothing of access rights.
bool metadata_readable(const std::filesystem::path& p);
// Reads from `fd` until end of file, not just to its stat size: /proc and /sys files report 0
// yet hold text. With `limit`, more than that many bytes fail with "File too large". Errors
// (a folder, a process that ended, EIO) are the OS's text. The descriptor stays open.
std::expected<std::string, std::string> read_to_end(int fd, std::optional<std::size_t> limit = std::nullopt);
// Opens `p` (links followed; O_NONBLOCK, so a FIFO never hangs the caller) and reads it whole
// as read_to_end does.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& p,
                                                        std::optional<std::size_t> limit = std::nullopt);
// The name of write_atomic's temporary file in the target's folder, made anew for each
// attempt (a name already taken moves on to the next).
using TempName = std::function<std::string()>;
// Writes a small file atomically: a temporary file in the same folder, flushed, then
// renamed over the target. `mode` applies to the new file. The temporary name is
// ".<name>.tmp-<10 letters or digits>" unless `temp_name` gives one; it is claimed
// (claim_name) while its file exists.
std::expected<void, std::string> write_atomic(const std::filesystem::path& p, std::string_view data,
                                              mode_t mode = 0644, const TempName& temp_name = {});

// Removes a folder with everything in it, ignoring errors.
void remove_all_quiet(const std::filesystem::path& p) noexcept;

// Files this process writes under a name that carries its process id (a save's temporary
// file, a download's partial file). A name is claimed before its file is created and
// released once the file is gone or renamed, so that remove_leftovers can tell the files of
// this process's running work from what an earlier process of the same id left.
void claim_name(const std::string& path);
void release_name(const std::string& path);
class ClaimedName {
 public:
  explicit ClaimedName(std::string path) : path_(std::move(path)) { claim_name(path_); }
  ~ClaimedName() { release_name(path_); }
  ClaimedName(const ClaimedName&) = delete;
  ClaimedName& operator=(const ClaimedName&) = delete;

 private:
  std::string path_;
};
// Removes the entries of `dir` that are left over: `owner` reads the process id from an
// entry's name (0: a name of that kind without one, always left over; none: not a name of
// that kind). Left over are those of a process that is gone, and those of this process
// whose name is not claimed. unlink removes a link itself and refuses a folder. With
// `folders`, the leftovers are folders instead: only a folder of this user (never one
// reached through a link) is removed, with everything in it.
void remove_leftovers(const std::filesystem::path& dir,
                      const std::function<std::optional<long>(std::string_view name)>& owner,
                      bool folders = false);

}  // namespace platform::paths
