#include "platform/log.hpp"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::log {
namespace detail {
std::atomic<int> g_max_level{static_cast<int>(Level::Info)};
}

namespace {

struct Entry {
  int id;
  Sink sink;
};
using Sinks = std::vector<Entry>;

// Sinks run under this lock, one record at a time; it is recursive so that a sink that
// logs (or removes itself) does not deadlock. The list is replaced, never edited in
// place, so such a change does not disturb the loop that is running.
std::recursive_mutex& lock() {
  static auto* m = new std::recursive_mutex;
  return *m;
}
std::shared_ptr<const Sinks>& sinks() {
  static auto* s = new std::shared_ptr<const Sinks>(std::make_shared<const Sinks>());
  return *s;
}
int g_next_id = 1;

}  // namespace

void set_max_level(Level level) {
  detail::g_max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level max_level() { return static_cast<Level>(detail::g_max_level.load(std::memory_order_relaxed)); }

int add_sink(Sink sink) {
  std::lock_guard g(lock());
  auto next = std::make_shared<Sinks>(*sinks());
  int id = g_next_id++;
  next->push_back({id, std::move(sink)});
  sinks() = std::move(next);
  return id;
}

void remove_sink(int id) {
  std::lock_guard g(lock());
  auto next = std::make_shared<Sinks>();
  for (const auto& e : *sinks())
    if (e.id != id) next->push_back(e);
  sinks() = std::move(next);
}

void dispatch(Level level, std::string_view target, std::string_view message) {
  if (level == Level::Off || !enabled(level)) return;
  Record rec{level, target, message, std::chrono::system_clock::now()};
  std::lock_guard g(lock());
  auto current = sinks();
  for (const auto& e : *current) {
    try {
      e.sink(rec);
    } catch (...) {
      // A failing output must not take the caller down with it.
    }
  }
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "OFF";
}

}  // namespace platform::log
