/*
 * Finds per-user and program folders, and opens, reads, replaces and sweeps files by name. A path
 * given to the file operations is checked for NUL bytes where a C call would cut it, opened once
 * with protective flags, and then worked on through the descriptor, with errno turned into text
 * where a call fails. write_atomic chains a claimed temporary name, write_all, fsync,
 * close_checked and rename. The claimed names are the shared state: a process-wide set under a
 * mutex, which remove_leftovers holds while it sweeps, so a name must be claimed before its file
 * is created.
 */
#include "platform/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/handle.hpp"
#include "platform/os.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"

// Where an install keeps the helper programs, relative to its prefix (set by the build).
#ifndef QUORBIN_HELPER_DIR
#define QUORBIN_HELPER_DIR "lib/quorbin-ai"
#endif

namespace platform::paths {
namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset, so callers move on to their defaults instead of building a
// path from nothing. The value is copied out of the environment's own storage.
std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// With XDG_DATA_HOME=/data and identifier "app" this gives /data/app; with the variable unset or
// relative, .local/share/app under the home folder. The identifier must be relative, because
// operator/ drops the left side when the right side is absolute.
std::expected<fs::path, std::string> xdg_dir(const char* var, const char* fallback,
                                             std::string_view identifier) {
  // A relative XDG value is invalid and ignored, as the base-directory rules say.
  if (auto v = env_nonempty(var); v && fs::path(*v).is_absolute()) return fs::path(*v) / fs::path(identifier);
  auto home = home_dir();
  if (!home) return std::unexpected(std::string("unknown path"));
  return *home / fallback / fs::path(identifier);
}

// Call it straight after the failed call, before anything else can change errno.
std::string errno_text() { return os_error(errno); }

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto h = env_nonempty("HOME")) return fs::path(*h);
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no size. 1024 is then a first guess, doubled on each ERANGE;
  // once the buffer has reached 1 MiB, a further ERANGE ends the search with no result.
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    passwd pw{};
    passwd* result = nullptr;
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // getpwuid_r returns 0 with a null result for a user without an entry, so rc alone is not
    // enough. pw_dir points into buf and must be copied before buf goes away.
    if (rc != 0 || !result || !result->pw_dir || !*result->pw_dir) return std::nullopt;
    return fs::path(result->pw_dir);
  }
}

fs::path temp_dir() {
  if (auto t = env_nonempty("TMPDIR")) return fs::path(*t);
  return fs::path("/tmp");
}

std::expected<fs::path, std::string> app_data_dir(std::string_view identifier) {
  return xdg_dir("XDG_DATA_HOME", ".local/share", identifier);
}

std::expected<fs::path, std::string> app_cache_dir(std::string_view identifier) {
  return xdg_dir("XDG_CACHE_HOME", ".cache", identifier);
}

std::expected<fs::path, std::string> current_exe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  return p;
}

std::expected<fs::path, std::string> helper_program(std::string_view name, const char* override_env) {
  if (const char* env = override_env ? std::getenv(override_env) : nullptr; env && *env) return fs::path(env);
  const fs::path dir = PLATFORM_TRY(current_exe()).parent_path();
  const fs::path beside = dir / name;
  std::error_code ec;
  if (fs::exists(beside, ec)) return beside;
  // For an executable in /usr/bin and the default QUORBIN_HELPER_DIR, this is /usr/lib/quorbin-ai/
  // plus the name.
  const fs::path installed = dir.parent_path() / QUORBIN_HELPER_DIR / name;
  if (fs::exists(installed, ec)) return installed;
  return beside;
}

std::string to_text(const fs::path& p) { return text::lossy_utf8(p.native()); }

std::expected<void, std::string> check_no_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("file name contained an unexpected NUL byte"));
  return {};
}

std::expected<unique_fd, std::string> create_new(const fs::path& p, mode_t mode) {
  PLATFORM_TRY(check_no_nul(p.native()));
  unique_fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(errno_text());
  return fd;
}

// Ownership is released before the close, so the destructor cannot close the same number again
// after another thread has been given it. A failed close is not retried, since Linux frees the
// descriptor even then.
std::expected<void, int> close_checked(unique_fd&& fd) {
  if (::close(fd.release()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<unique_fd, std::string> open_own_file(const fs::path& p, OwnFileUse use, mode_t mode) {
  PLATFORM_TRY(check_no_nul(p.native()));
  // O_NONBLOCK keeps open from waiting for the other end of a FIFO, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // Never O_TRUNC here: that would empty someone else's file before the checks below.
  if (use == OwnFileUse::read)
    flags |= O_RDONLY;
  else
    flags |= O_WRONLY | O_CREAT | (use == OwnFileUse::append ? O_APPEND : 0);
  unique_fd fd(::open(p.c_str(), flags, mode));
  if (!fd) return std::unexpected(errno_text());
  struct stat st {};
  // The checks ask the descriptor, not the path, so they describe the file that was opened even if
  // the name is pointed elsewhere meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (st.st_uid != ::geteuid()) return std::unexpected(std::string("file belongs to another user"));
  if (st.st_nlink > 1) return std::unexpected(std::string("file has more than one name"));
  if (use == OwnFileUse::replace && ::ftruncate(fd.get(), 0) != 0) return std::unexpected(errno_text());
  // Nonblocking mode was needed for the open alone. The current flags are read first so that
  // O_APPEND survives the change.
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
    return std::unexpected(errno_text());
  return fd;
}

bool metadata_readable(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::expected<std::string, std::string> read_to_end(int fd, std::optional<std::size_t> limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_text());
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  const std::size_t most = limit.value_or(SIZE_MAX);
  std::string data;
  // The size is only a hint: it is 0 for /proc files and may change while we read.
  if (st.st_size > 0) data.reserve(std::min(static_cast<std::size_t>(st.st_size), most));
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, buf.data(), buf.size()); });
    if (n < 0) return std::unexpected(errno_text());
    if (n == 0) return data;
    // Compares with the room left, because a sum could overflow when there is no limit.
    // data.size() never exceeds most, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, 2 more are accepted and 3 fail.
    if (static_cast<std::size_t>(n) > most - data.size()) return std::unexpected(os_error(EFBIG));
    data.append(buf.data(), static_cast<std::size_t>(n));
  }
}

std::expected<std::string, std::string> read_whole_file(const fs::path& p, std::optional<std::size_t> limit) {
  PLATFORM_TRY(check_no_nul(p.native()));
  // A FIFO without a writer reads as empty; one whose writer has sent nothing yet fails with
  // EAGAIN.
  const unique_fd fd(::open(p.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_text());
  return read_to_end(fd.get(), limit);
}

std::expected<fs::path, std::string> make_private_dir(std::string_view prefix,
                                                      std::optional<fs::path> parent) {
  PLATFORM_TRY(check_no_nul(prefix));
  // A slash would move the folder out of the parent: "../x" lands beside it, and a leading slash
  // replaces the base altogether.
  if (prefix.find('/') != std::string_view::npos)
    return std::unexpected(std::string("folder prefix must not contain '/'"));
  fs::path base = parent ? *parent : temp_dir();
  PLATFORM_TRY(check_no_nul(base.native()));
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).native();
  // mkdtemp writes the chosen name over the six X's in place, so it needs a writable,
  // NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return std::unexpected(errno_text());  // mkdtemp makes it 0700
  return fs::path(buf.data());
}

std::expected<void, std::string> write_atomic(const fs::path& p, std::string_view data, mode_t mode,
                                              const TempName& temp_name) {
  PLATFORM_TRY(check_no_nul(p.native()));
  if (!p.has_filename()) return std::unexpected(os_error(EISDIR));
  fs::path dir = p.parent_path();
  if (dir.empty()) dir = ".";
  fs::path tmp;
  // Lives until the function returns, so the name stays claimed until after the rename or unlink.
  // On a retry, emplace releases the previous name before claiming the next.
  std::optional<ClaimedName> claimed;
  unique_fd fd;
  // Only a taken name is tried again; any other open error returns at once. A temp_name that keeps
  // giving the same taken name ends in EEXIST after 16 attempts.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    tmp =
        dir / (temp_name ? temp_name()
                         : "." + p.filename().native() + ".tmp-" + crypto::random_string(10, crypto::kAlnum));
    claimed.emplace(tmp.string());
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd && errno != EEXIST) return std::unexpected(errno_text());
  }
  if (!fd) return std::unexpected(os_error(EEXIST));

  // The error number arrives by value, taken before the close and unlink here can overwrite errno.
  auto fail = [&](int err) -> std::expected<void, std::string> {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  };
  if (auto w = write_all(fd.get(), data); !w) return fail(w.error());
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // empty or partial file.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (auto closed = close_checked(std::move(fd)); !closed) return fail(closed.error());
  if (::rename(tmp.c_str(), p.c_str()) != 0) return fail(errno);
  // Make the rename itself durable; a failure here leaves the new content in place.
  if (const unique_fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd) ::fsync(dfd.get());
  return {};
}

void remove_all_quiet(const fs::path& p) noexcept {
  std::error_code ec;
  fs::remove_all(p, ec);
}

namespace {
std::mutex g_claimed_m;
// Names are compared as exact text, so "a/x" and "./a/x" are different entries even though they
// reach the same file.
std::set<std::string> g_claimed;
}  // namespace

void claim_name(const std::string& path) {
  std::lock_guard l(g_claimed_m);
  g_claimed.insert(path);
}
void release_name(const std::string& path) {
  std::lock_guard l(g_claimed_m);
  g_claimed.erase(path);
}

void remove_leftovers(const fs::path& dir, const std::function<std::optional<long>(std::string_view)>& owner,
                      bool folders) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return;
  // Held for the whole sweep: a name claimed meanwhile has no file yet.
  std::lock_guard l(g_claimed_m);
  while (dirent* e = ::readdir(d)) {
    const auto pid = owner(e->d_name);
    if (!pid) continue;
    const std::string path = (dir / e->d_name).string();
    // Ids of 0 or less are settled first and never reach kill, where they would address process
    // groups. For another process only ESRCH proves that it is gone; EPERM means it runs under
    // another user, so its file stays. This process certainly exists, so for its own id the claim
    // decides.
    const bool left_over =
        *pid <= 0 || (*pid == ::getpid() ? !g_claimed.contains(path)
                                         : ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH);
    if (!left_over) continue;
    struct stat st {};
    if (!folders)
      ::unlink(path.c_str());
    else if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
      remove_all_quiet(path);
  }
  ::closedir(d);
}

}  // namespace platform::paths
