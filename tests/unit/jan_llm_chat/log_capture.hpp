#pragma once
// Collects the log records written while it lives.
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.hpp"

namespace jan_llm_test {

struct LoggedLine {
  platform::log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() {
    platform::log::set_max_level(platform::log::Level::Info);
    id_ = platform::log::add_sink([this](const platform::log::Record& r) {
      std::lock_guard l(m_);
      lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
  }
  ~LogCapture() { platform::log::remove_sink(id_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LoggedLine> lines() const {
    std::lock_guard l(m_);
    return lines_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.message);
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<LoggedLine> lines_;
  int id_ = 0;
};

}  // namespace jan_llm_test
