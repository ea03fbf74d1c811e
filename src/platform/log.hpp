#pragma once
// Logging facade: records with a target, a level and a message; pluggable outputs.
// Records above the max level are dropped before they are formatted.
// Threads: any; records reach the sinks one at a time under the facade's lock.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace platform::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::chrono::system_clock::time_point time;
};

using Sink = std::function<void(const Record&)>;

void set_max_level(Level level);
Level max_level();
inline bool enabled(Level level);
// Adds an output; returns an id for remove_sink. Sinks run under the facade's lock, in order.
int add_sink(Sink sink);
void remove_sink(int id);
void dispatch(Level level, std::string_view target, std::string_view message);

// The most bytes of one outside value that `outside` keeps.
inline constexpr std::size_t kOutsideLimit = 400;
// A value from outside the host (a page, a file or its name, another program, the network)
// as a log record may hold it: control characters (CR, LF and the rest, line separators and
// bidirectional overrides too) become escapes such as \n and \u{1b}, so that no value can
// start a record of its own or steer a terminal; bytes that are not UTF-8 become U+FFFD; and
// beyond `limit` bytes the rest is left out, marked "…[+N bytes]" with the bytes left out.
std::string outside(std::string_view value, std::size_t limit = kOutsideLimit);

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
std::string_view level_name(Level level);

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level)) return;
  dispatch(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  write(Level::Error, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  write(Level::Warn, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  write(Level::Info, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  write(Level::Debug, target, f, std::forward<Args>(a)...);
}

namespace detail {
extern std::atomic<int> g_max_level;
}
inline bool enabled(Level level) {
  return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

}  // namespace platform::log
