/*
 * Keeps a copy of each log record written during the life of one object, so that a test can assert
 * on what the code under test logged. The constructor sets the level first and then registers a
 * sink, which appends under a mutex. Readers copy the list under that same mutex, then search or
 * format their copy with the lock released.
 */
#pragma once
// Collects the log records written while it lives (level Info and above).
#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/log.hpp"

namespace testing_support {

class LogCapture {
 public:
  struct Line {
    platform::log::Level level;
    std::string target;
    std::string message;
    bool operator==(const Line&) const = default;
    friend void PrintTo(const Line& l, std::ostream* os) {
      *os << platform::log::level_name(l.level) << ' ' << l.target << ' ' << l.message;
    }
  };

  LogCapture() {
    platform::log::set_max_level(platform::log::Level::Info);
    // The sink keeps `this`, so the object must stay where it is until remove_sink has run; that
    // is why copying is deleted. Target and message become strings owned by the line.
    id_ = platform::log::add_sink([this](const platform::log::Record& r) {
      std::lock_guard l(m_);
      lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
  }
  ~LogCapture() { platform::log::remove_sink(id_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard l(m_);
    return lines_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.message);
    return out;
  }
  // Each record as "LEVEL target message", and all of them one a line.
  std::vector<std::string> formatted() const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      out.push_back(fmt::format("{} {} {}", platform::log::level_name(l.level), l.target, l.message));
    return out;
  }
  std::string joined() const {
    std::string s;
    for (const auto& l : formatted()) s += l + "\n";
    return s;
  }
  // The first message that begins with `prefix`, or "" when there is none.
  std::string find(const std::string& prefix) const {
    // A matching message that is itself empty also gives ""; find_line tells that apart from no
    // match.
    auto line = find_line(prefix);
    return line ? line->message : std::string();
  }
  std::optional<Line> find_line(const std::string& prefix) const {
    for (const auto& line : lines())
      if (line.message.starts_with(prefix)) return line;
    return std::nullopt;
  }
  bool any_contains(const std::string& part) const {
    for (const auto& l : lines())
      if (l.message.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex m_;
  std::vector<Line> lines_;
  int id_ = 0;
};

}  // namespace testing_support
