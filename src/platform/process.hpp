#pragma once
// Child processes: started without a shell, never inheriting the host's descriptors, and
// ended with the host (a parent-death signal) unless asked otherwise.
// Threads: spawn() from any thread; a Child is used by one thread at a time (shared, it sits behind
// a lock).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/handle.hpp"

namespace platform::process {

// The guard that `guarded` programs run under (found like the other helper programs; the
// environment variable names another one).
inline constexpr const char* kGuardName = "quorbin-run-guard";
inline constexpr const char* kGuardEnv = "QUORBIN_RUN_GUARD";

struct Stdio {
  enum class Kind { Inherit, Null, Pipe, File, Fd };
  Kind kind = Kind::Inherit;
  std::filesystem::path file;  // Kind::File: created/truncated, mode 0644 unless `file_mode` set
  bool append = false;         // Kind::File: append instead of truncate
  mode_t file_mode = 0644;     // Kind::File: permissions of a file that is created
  int fd = -1;                 // Kind::Fd: a descriptor of the caller's, which keeps it
  static Stdio inherit() { return {}; }
  static Stdio null() { return {Kind::Null, {}, false}; }
  static Stdio pipe() { return {Kind::Pipe, {}, false}; }
  static Stdio to_file(std::filesystem::path p, bool append = false) {
    return {Kind::File, std::move(p), append};
  }
  // An already open file (checked by the caller) given to the child as it is.
  static Stdio from_fd(int fd) {
    Stdio s;
    s.kind = Kind::Fd;
    s.fd = fd;
    return s;
  }
};

struct Command {
  std::string program;            // a path, or a name searched on PATH when it has no "/"
  std::vector<std::string> args;  // without argv[0]
  std::optional<std::filesystem::path> cwd;
  std::vector<std::pair<std::string, std::string>> env_set;  // added/overridden variables
  std::vector<std::string> env_remove;
  Stdio in = Stdio::inherit();
  Stdio out = Stdio::inherit();
  Stdio err = Stdio::inherit();
  bool new_process_group = false;  // child leads its own group, so kill_group reaches grandchildren
  bool kill_on_drop = true;        // a dropped handle kills (and reaps) the process
  // The child gets SIGKILL when the host ends, however it ends. Off only for programs meant
  // to outlive the host (what the desktop opener starts for the user).
  bool end_with_host = true;
  // Descriptors of the caller's handed to the child as 3, 4, ... in this order (the caller
  // keeps its own); every other descriptor above 2 is closed in the child.
  std::vector<int> pass_fds;
  // Runs the program under the guard, a child subreaper that ends whatever the program
  // started when the program ends, when the guard is told to stop, and when the host ends.
  // The host becomes a child subreaper too, so that what escapes a guard lands here and is
  // ended by end_strays(). Start errors are those of a direct start. Takes no pass_fds.
  bool guarded = false;
};

struct ExitStatus {
  std::optional<int> code;    // normal exit
  std::optional<int> signal;  // ended by a signal
  bool core_dumped = false;   // with signal: a core file was written
  bool success() const { return code && *code == 0; }
  // "exit status: 3" / "signal: 9 (SIGKILL)" / "signal: 11 (SIGSEGV) (core dumped)"
  std::string to_string() const;
};

// What communicate() gathered.
struct Output {
  std::optional<ExitStatus> status;  // none when the deadline passed first (process still running)
  std::string out;                   // raw bytes of standard output
  std::string err;                   // raw bytes of standard error
  bool out_truncated = false;        // more than the cap was printed; the rest was read and dropped
  bool err_truncated = false;
};

class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills and reaps when kill_on_drop and still running

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }

  // Exit test that does not wait.
  std::optional<ExitStatus> try_wait();
  // Blocks until the process ends.
  ExitStatus wait();
  // Waits at most `timeout`; none when it is still running.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // SIGKILL to the process, then an awaited reaping; for a guarded child, what its programs
  // left on this process goes too (end_strays). Nothing is sent once it has been reaped.
  void kill();
  // SIGKILL to the whole process group (needs new_process_group), then reaps the child.
  // A guarded child's whole tree is ended instead (end_tree).
  void kill_group();
  // Ends the child and every process below it, whatever their state (stopped included):
  // the tree is stopped first, so that nothing in it can start more, then killed. The child
  // and what of the tree lands on this process are reaped; for a guarded child, what its
  // programs left on this process goes too (end_strays), even once the child is reaped.
  void end_tree();

  // Writes `data` to the child's stdin pipe (if any) and closes it; then reads stdout and
  // stderr pipes concurrently until both end and the process exits, or until `timeout`
  // passes (then status is none and the child is left running for the caller to kill).
  // Keeps at most `cap` bytes of each stream, reading on and dropping the rest.
  // With `until_exit`, it also returns as soon as the process has ended, even while
  // something it started still holds a pipe (the status is set; call again for the rest).
  Output communicate(std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                     std::size_t cap = SIZE_MAX, const std::string& stdin_data = {}, bool until_exit = false);

  // Raw pipe descriptors (-1 when not piped); owned by the Child.
  int stdin_fd() const { return in_fd_.get(); }
  int stdout_fd() const { return out_fd_.get(); }
  int stderr_fd() const { return err_fd_.get(); }

 private:
  friend std::expected<Child, std::string> spawn(const Command&);
  void close_fds();
  void drop_now();  // what the destructor does: kill or hand off reaping, then close
  pid_t pid_ = -1;
  bool kill_on_drop_ = true;
  bool group_ = false;
  bool guarded_ = false;
  std::optional<ExitStatus> status_;
  unique_fd in_fd_, out_fd_, err_fd_;
};

// Starts the program. The error is a printable text in the form of the OS error,
// e.g. "No such file or directory (os error 2)".
std::expected<Child, std::string> spawn(const Command& cmd);

// Runs a helper program to its end with no input, gathering both outputs (at most `cap`
// bytes of each). When `deadline` passes first the process is killed (its whole group with
// new_process_group) and the Output has no status. The error is spawn's.
std::expected<Output, std::string> run(Command cmd,
                                       std::optional<std::chrono::milliseconds> deadline = std::nullopt,
                                       std::size_t cap = SIZE_MAX);

// The path that spawn would start for `name` with the host's environment (a name without
// "/" searched on PATH, a path as it is), or the start error spawn would give.
std::expected<std::filesystem::path, std::string> locate(std::string_view name);

// Looks a program name up on PATH (or checks a path); none when not found/executable.
std::optional<std::filesystem::path> find_program(std::string_view name);

// Stops `root` and every process below it, then kills them all; reaps none. The ids of the
// tree. For an end that cannot wait (the host's own), and for end_tree.
std::vector<pid_t> kill_tree(pid_t root);

// Ends what guarded programs left on this process: a program that kills its guard leaves
// its processes to the nearest subreaper, this process. They carry the guard's mark (see
// docs/architecture.md) and are ended with everything below them and reaped; no other
// child of this process (WebKit's helpers, the session bus, children with a handle) is
// touched or waited for.
void end_strays();

}  // namespace platform::process
