#pragma once
// Shared set-up of the model-file tests: a clean home, sparse files, captured log lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "support/log_capture.hpp"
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

using LogLine = testing_support::LogCapture::Line;

class ModelFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Test cases may share one process (and one HOME) when the binary runs directly.
    for (const char* d : {"jan", "Library", ".jan", ".scrivlo-desktop", "custom"}) fs::remove_all(home() / d);
  }
  std::vector<LogLine> logs() { return capture_.lines(); }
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
  testing_support::LogCapture capture_;
};

}  // namespace models_test
