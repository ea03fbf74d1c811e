#include "shell/logging.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"

namespace shell::logging {
namespace fs = std::filesystem;

std::string format_line(const platform::log::Record& r) {
  const std::time_t t = std::chrono::system_clock::to_time_t(r.time);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, r.target,
                     platform::log::level_name(r.level), r.message);
}

std::expected<fs::path, std::string> log_dir(std::string_view identifier) {
  fs::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    auto home = platform::paths::home_dir();
    if (!home) return std::unexpected(std::string("Could not resolve the log folder: no home directory"));
    base = *home / ".local" / "share";
  }
  return base / std::string(identifier) / "logs";
}

namespace {
std::expected<platform::unique_fd, std::string> open_file(const fs::path& p) {
  platform::unique_fd fd(::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(fmt::format("cannot open {}: {}", p.string(), platform::os_error(errno)));
  return fd;
}
std::expected<std::size_t, std::string> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(platform::os_error(errno));
  return static_cast<std::size_t>(st.st_size);
}
}  // namespace

std::expected<std::unique_ptr<LogFile>, std::string> LogFile::open(fs::path file, std::size_t max_bytes) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec)
    return std::unexpected(fmt::format("cannot create {}: {}", file.parent_path().string(), ec.message()));
  auto fd = PLATFORM_TRY(open_file(file));
  std::unique_ptr<LogFile> out(new LogFile(std::move(file), std::move(fd), max_bytes));
  const std::size_t size = PLATFORM_TRY(file_size(out->fd_.get()));
  if (size >= max_bytes) PLATFORM_TRY(out->rotate());
  return out;
}

std::expected<void, std::string> LogFile::rotate() {
  fd_.reset();
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(fmt::format("cannot remove {}: {}", path_.string(), platform::os_error(errno)));
  fd_ = PLATFORM_TRY(open_file(path_));
  return {};
}

std::expected<void, std::string> LogFile::write(std::string_view line) {
  std::lock_guard lock(m_);
  std::string data = pending_;
  data += line;
  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    // While the file stays unwritable, keep no more than the file could hold: the oldest
    // whole lines go first, so a full disk cannot grow the host's memory without end.
    if (data.size() > max_) {
      std::size_t cut = data.size() - max_;
      if (auto nl = data.find('\n', cut > 0 ? cut - 1 : 0); nl != std::string::npos) cut = nl + 1;
      data.erase(0, std::min(cut, data.size()));
    }
    pending_ = std::move(data);
    return std::unexpected(std::move(why));
  };
  if (!fd_) {
    // A rotation that failed to reopen: try again without removing anything.
    auto fd = open_file(path_);
    if (!fd) return fail(fd.error());
    fd_ = std::move(*fd);
  }
  auto size = file_size(fd_.get());
  if (!size) return fail(size.error());
  if (*size > 0 && *size + data.size() > max_) {
    if (auto r = rotate(); !r) return fail(r.error());
    size = 0;
  }
  std::size_t done = 0;
  while (done < data.size()) {
    // Past the file-size limit the write fails with EFBIG instead of ending the host.
    const ssize_t n = platform::retry_on_eintr([&] {
      return platform::write_keeping_off(SIGXFSZ, fd_.get(), data.data() + done, data.size() - done);
    });
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      // Drop the part that got in, so the retried text is not written twice.
      if (done > 0) (void)!::ftruncate(fd_.get(), static_cast<off_t>(*size));
      return fail(platform::os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  pending_.clear();
  return {};
}

std::expected<std::unique_ptr<Plugin>, std::string> Plugin::install(const Settings& s) {
  const auto dir = PLATFORM_TRY(log_dir(s.identifier));
  auto file = PLATFORM_TRY(LogFile::open(dir / (s.product_name + ".log")));
  std::unique_ptr<Plugin> p(new Plugin(std::move(file)));
  Plugin* raw = p.get();
  const bool to_stdout = s.to_stdout;
  p->sink_ =
      platform::log::add_sink([raw, to_stdout](const platform::log::Record& r) { raw->log(r, to_stdout); });
  platform::log::set_max_level(s.level);
  return p;
}

Plugin::~Plugin() {
  // The sink uses file_ and out_m_, so it has to go before the members are destroyed.
  if (sink_ >= 0) platform::log::remove_sink(sink_);
}

void Plugin::log(const platform::log::Record& r, bool to_stdout) {
  const std::string line = format_line(r);
  // Held over both outputs, so concurrent records come in the same order on standard output and in
  // the file.
  std::lock_guard lock(out_m_);
  if (to_stdout) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (auto w = file_->write(line); !w) {
    std::string text(r.message);
    std::string record =
        fmt::format("Record {{ level: {}, target: {}, message: {} }}", platform::log::level_name(r.level),
                    platform::text::debug_quote(r.target), platform::text::debug_quote(r.message));
    std::fprintf(stderr,
                 "Error performing logging.\n\tattempted to log: %s\n\trecord: %s\n\tlogging error: %s\n",
                 text.c_str(), record.c_str(), w.error().c_str());
    std::fflush(stderr);
  }
}

}  // namespace shell::logging
