/*
 * Runs a callback without root's power over file permissions and hands back the string it returns.
 * A process that is not root calls it directly. Otherwise the folders are opened up first, then a
 * forked child gives up its groups and ids, runs the callback and writes the string into a pipe,
 * which the parent drains before it reaps the child. Draining first matters: a child whose text
 * overfills the pipe would block forever if the parent waited for its exit.
 */
#include "integration/jan_fs/unprivileged.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/support.hpp"

namespace jan_fs_fixtures {

namespace fs = std::filesystem;

std::optional<std::string> run_unprivileged(const fs::path& inside,
                                            const std::function<std::string()>& check) {
  if (::geteuid() != 0) return check();

  // `nobody` must be able to walk from the sandbox down to the fixtures.
  const fs::path top = testing_support::sandbox();
  // Goes upward from `inside` and stops after the sandbox folder itself, or at the root if
  // `inside` lies elsewhere.
  for (fs::path p = inside; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    fs::permissions(p, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add, ec);
    if (p == top || p == p.root_path()) break;
  }

  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    const uid_t nobody = 65534;
    // Groups go first and the user id last, because without root's user id the process could no
    // longer change its groups. `_exit` skips the exit handlers and stdio buffers copied from the
    // parent.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0)
      ::_exit(3);
    std::string out = check();
    std::size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) ::_exit(4);
      off += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's copy of the write end is closed by now; while it stayed open, the read below
  // would never see the end of the stream.
  std::string result;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signal or a non-zero status discards what was read, so a partly written string is never
  // returned.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return result;
}

}  // namespace jan_fs_fixtures
