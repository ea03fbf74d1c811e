#pragma once
// Shared set-up of the model-file tests: a clean home, sparse files, captured log lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "support/support.hpp"

namespace models_test {

namespace fs = std::filesystem;

inline fs::path home() { return fs::path(std::getenv("HOME")); }

// A file of `size` bytes that costs nothing on disk.
inline fs::path sparse(const fs::path& p, std::uintmax_t size) {
  fs::create_directories(p.parent_path());
  testing_support::write_file(p, "");
  fs::resize_file(p, size);
  return p;
}

inline void write_config(std::string_view json) {
  testing_support::write_file(home() / ".scrivlo-desktop" / "jan-config.json", json);
}

struct LogLine {
  platform::log::Level level;
  std::string target;
  std::string message;
};

class ModelFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Test cases may share one process (and one HOME) when the binary runs directly.
    for (const char* d : {"jan", "Library", ".jan", ".scrivlo-desktop", "custom"}) fs::remove_all(home() / d);
    platform::log::set_max_level(platform::log::Level::Info);
    sink_ = platform::log::add_sink([this](const platform::log::Record& r) {
      std::lock_guard l(m_);
      logs_.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
  }
  void TearDown() override { platform::log::remove_sink(sink_); }

  std::vector<LogLine> logs() {
    std::lock_guard l(m_);
    return logs_;
  }
  bool logged(std::string_view message) {
    for (const auto& l : logs())
      if (l.message == message && l.target == "quorbin_ai_lib::jan_llm" &&
          l.level == platform::log::Level::Info)
        return true;
    return false;
  }

  fs::path jan_models() { return home() / "jan" / "models"; }
  fs::path mac_models() { return home() / "Library" / "Application Support" / "Jan" / "models"; }
  fs::path dot_jan_models() { return home() / ".jan" / "models"; }

 private:
  int sink_ = -1;
  std::mutex m_;
  std::vector<LogLine> logs_;
};

}  // namespace models_test
