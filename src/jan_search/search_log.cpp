#include "jan_search/search_log.hpp"

#include <ctime>

#include "platform/os.hpp"
#include "platform/paths.hpp"

namespace jan_search {

std::string format_local_time(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (!::localtime_r(&secs, &tm)) return "0000-00-00 00:00:00";
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

void append_search_log_to(const std::filesystem::path& log, std::string_view entry) {
  std::string line = "[" + format_local_time(std::chrono::system_clock::now()) + "] ";
  line += entry;
  line += '\n';

  // A log that another user placed in the shared folder would collect our queries, and a
  // FIFO there would hold the search up.
  auto fd = platform::paths::open_own_file(log, platform::paths::OwnFileUse::append);
  if (!fd) return;
  // One write per entry, so entries of parallel searches interleave only as whole lines.
  (void)platform::write_all(fd->get(), line);  // a log line that cannot be written is dropped
}

void append_search_log(std::string_view entry) {
  append_search_log_to(std::filesystem::path(kSearchLogPath), entry);
}

}  // namespace jan_search
