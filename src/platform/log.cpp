#include "platform/log.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/text.hpp"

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

namespace {

// Characters that could end a record, move the cursor or reorder what a reader sees.
bool is_escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string outside(std::string_view value, std::size_t limit) {
  std::string out;
  out.reserve(std::min(value.size(), limit) + 16);
  std::string piece;
  for (std::size_t i = 0; i < value.size();) {
    const std::size_t at = i;
    const char32_t c = text::next_char(value, i);
    piece.clear();
    if (c == U'\n')
      piece = "\\n";
    else if (c == U'\r')
      piece = "\\r";
    else if (c == U'\t')
      piece = "\\t";
    else if (is_escaped(c))
      piece = fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else
      text::append_utf8(piece, c);
    if (out.size() + piece.size() > limit) {
      out += fmt::format("…[+{} bytes]", value.size() - at);
      break;
    }
    out += piece;
  }
  return out;
}

}  // namespace platform::log
