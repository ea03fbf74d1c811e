#pragma once
// The logging plugin: every record of the logging facade at the chosen level goes to standard
// output and to a size-capped log file, one identical line on each. GTK-free.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/handle.hpp"
#include "platform/log.hpp"

namespace shell::logging {

inline constexpr std::size_t kMaxFileBytes = 40000;

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n", the time in UTC.
std::string format_line(const platform::log::Record& r);

// The log folder: XDG_DATA_HOME when it is absolute, else ~/.local/share; then the
// identifier and "logs".
std::expected<std::filesystem::path, std::string> log_dir(std::string_view identifier);

// The log file with its rotation. A line that fails to reach the file stays pending and goes
// ahead of the next line at the next successful write; what is pending never exceeds the
// file's limit (the oldest whole lines are dropped). Thread-safe.
class LogFile {
 public:
  // Opens (creating the folder and the file when missing); a file already at the limit is
  // started afresh.
  static std::expected<std::unique_ptr<LogFile>, std::string> open(std::filesystem::path file,
                                                                   std::size_t max_bytes = kMaxFileBytes);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Writes one line (rotating first when it would pass the limit) and flushes it.
  std::expected<void, std::string> write(std::string_view line);
  const std::filesystem::path& path() const { return path_; }

 private:
  LogFile(std::filesystem::path p, platform::unique_fd fd, std::size_t max)
      : path_(std::move(p)), fd_(std::move(fd)), max_(max) {}
  std::expected<void, std::string> rotate();
  std::filesystem::path path_;
  platform::unique_fd fd_;  // empty after a rotation that failed to reopen
  std::size_t max_;
  std::string pending_;
  std::mutex m_;
};

struct Settings {
  platform::log::Level level = platform::log::Level::Info;
  bool to_stdout = true;
  std::string identifier;    // application identifier: names the log folder
  std::string product_name;  // names the file "<product_name>.log"
};

// Installs the plugin as the facade's output and sets its level. Fails when the log folder
// or file cannot be made or opened (a start-up error).
class Plugin {
 public:
  static std::expected<std::unique_ptr<Plugin>, std::string> install(const Settings& s);
  ~Plugin();
  const std::filesystem::path& file_path() const { return file_->path(); }

 private:
  explicit Plugin(std::unique_ptr<LogFile> f) : file_(std::move(f)) {}
  void log(const platform::log::Record& r, bool to_stdout);
  std::unique_ptr<LogFile> file_;
  int sink_ = -1;
  std::mutex out_m_;
};

}  // namespace shell::logging
