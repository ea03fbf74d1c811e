#pragma once
// Shared test helpers. Every test process runs in its own sandbox: test_main.cpp points
// HOME, TMPDIR, XDG_DATA_HOME, XDG_CACHE_HOME and XDG_CONFIG_HOME at fresh folders below
// one private folder, removed when the process ends.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/host.hpp"

namespace testing_support {

namespace fs = std::filesystem;

// The private folder of this test process (HOME etc. are below it).
const fs::path& sandbox();
fs::path source_dir();  // the project's source tree
fs::path binary_dir();  // the build tree

// A fresh folder inside the sandbox.
fs::path make_dir(const std::string& name);
void write_file(const fs::path& p, std::string_view data);
std::string read_file(const fs::path& p);
// Writes an executable script (mode 0755), creating folders.
void write_script(const fs::path& p, std::string_view text);

// A folder put first on PATH for this process: stand-in programs go there.
const fs::path& stub_bin();
void add_stub(const std::string& name, std::string_view script_text);
// Replaces PATH (restore with the returned old value).
std::string set_path(const std::string& value);

// Polls `cond` every 10 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// A process's state letter ('R', 'S', 'Z', ...) and start time from one read of
// /proc/<pid>/stat; none once the process is gone (reaped).
struct ProcessStat {
  char state = '?';
  std::string start_time;
};
std::optional<ProcessStat> process_stat(pid_t pid);
// Gone: reaped, or a zombie nobody reaps (the container's init may not).
bool process_gone(pid_t pid);

// The id of a child that has ended and been reaped, so that no process has it.
pid_t ended_process_id();
// A child that waits until it is killed: killed and reaped by stop() or at the end of its scope.
class WaitingChild {
 public:
  WaitingChild();
  ~WaitingChild() { stop(); }
  WaitingChild(const WaitingChild&) = delete;
  WaitingChild& operator=(const WaitingChild&) = delete;
  pid_t pid() const { return pid_; }
  void stop();

 private:
  pid_t pid_ = -1;
};

// A descriptor that becomes readable when its process ends (pidfd_open); -1 on failure.
int open_pidfd(pid_t pid);
// Waits until `fd` is readable: a pidfd's process has ended, or a pipe's last writer has
// closed it. The minute's limit only guards against a hang.
bool ends(int fd);

// Live processes (zombies excluded) whose command line holds `marker`. The guard that
// programs run under (quorbin-run-guard) is never counted.
int processes_with(const std::string& marker);
// How many processes whose command line holds one of `markers` were alive at one same
// moment: never counts a process that ended during the scan of /proc together with one
// that started after it.
int processes_alive_together(const std::vector<std::string>& markers);

// What someone else may have left at a fixed name in a shared folder before the host opens it.
enum class Planted { fifo, link, hard_link, folder, other_users_file };
inline constexpr Planted kEveryPlanted[] = {Planted::fifo, Planted::link, Planted::hard_link, Planted::folder,
                                            Planted::other_users_file};
std::string planted_name(Planted kind);
// Puts `kind` at `p`. Both links lead to `victim`, written with "keep" first; another user's
// file (nobody's, mode 0666) holds "keep" too. False when it cannot be made here: handing a
// file to another user needs root.
bool plant(Planted kind, const fs::path& p, const fs::path& victim);

// Runs `step` on a thread of its own and waits for it to return. When it has not returned
// once `limit` passes, the FIFO at `fifo` (when given) is opened for reading and removed, so
// that an open waiting on it goes on, the thread is joined and false is returned.
bool returns_in_time(const std::function<void()>& step, const std::optional<fs::path>& fifo = std::nullopt,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));

// Records channel messages.
class RecordingChannel : public platform::Channel {
 public:
  void send(std::string json_text) override;
  std::vector<std::string> messages() const;

 private:
  mutable std::mutex m_;
  std::vector<std::string> messages_;
};

// Records events; cache folder inside the sandbox; window scripts recorded.
class RecordingAppHandle : public platform::AppHandle {
 public:
  void emit(std::string_view event, std::string payload_json) override;
  std::expected<fs::path, std::string> app_cache_dir() override;
  bool eval_in_window(std::string_view label, std::string script) override;
  std::vector<std::pair<std::string, std::string>> events() const;
  std::vector<std::pair<std::string, std::string>> scripts() const;
  bool has_main_window = true;

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::pair<std::string, std::string>> scripts_;
};

}  // namespace testing_support
