#pragma once
// Helpers of the engine's integration tests: a Jan installation in the sandbox HOME
// holding the fake llama-server, its control file, stand-in vendor tools, log capture
// and a look at the live processes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "support/support.hpp"

namespace engine_test {

namespace fs = std::filesystem;
namespace ts = testing_support;

inline fs::path home() { return fs::path(std::getenv("HOME")); }
inline fs::path tmp() { return fs::path(std::getenv("TMPDIR")); }

inline fs::path fake_server() { return ts::binary_dir() / "tests" / "fakes" / "llama-server"; }

// A link to the fake server at `p` (folders created).
inline fs::path place_server(const fs::path& p) {
  fs::create_directories(p.parent_path());
  fs::create_symlink(fake_server(), p);
  return p;
}

// The older Jan layout: ~/.jan/engines/llama.cpp/<variant>/llama-server.
inline fs::path install_old_layout() {
  return place_server(home() / ".jan" / "engines" / "llama.cpp" / "linux-avx2-x64" / "llama-server");
}

// Behaviour of the fake server for the processes started from now on.
inline void control(const platform::Value& v) {
  auto p = ts::sandbox() / "fake-control.json";
  ts::write_file(p, v.dump());
  ::setenv("FAKE_LLAMA_CONTROL", p.c_str(), 1);
}

// nvidia-smi printing `out`; no GPU when `out` is empty.
inline void stub_nvidia(const std::string& out) {
  ts::add_stub("nvidia-smi", "#!/bin/sh\nprintf '%s' '" + out + "'\n");
}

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

  struct Line {
    platform::log::Level level;
    std::string target;
    std::string message;
  };
  std::vector<Line> lines() const {
    std::lock_guard l(m_);
    return lines_;
  }
  // The first line that begins with `prefix`, or "" when there is none.
  std::string find(const std::string& prefix) const {
    for (const auto& l : lines())
      if (l.message.starts_with(prefix)) return l.message;
    return {};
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

using testing_support::processes_with;

// True once `pid`, a child of this process, has been reaped (no zombie left behind).
inline bool reaped(pid_t pid) {
  int st = 0;
  return ::waitpid(pid, &st, WNOHANG) == -1 && errno == ECHILD;
}

inline platform::Value read_json(const fs::path& p) { return platform::Value::parse(ts::read_file(p)); }

}  // namespace engine_test
