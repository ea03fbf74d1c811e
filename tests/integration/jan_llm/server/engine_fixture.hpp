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
#include "support/log_capture.hpp"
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

using testing_support::LogCapture;

using testing_support::processes_with;

// True once `pid`, a child of this process, has been reaped (no zombie left behind).
inline bool reaped(pid_t pid) {
  int st = 0;
  return ::waitpid(pid, &st, WNOHANG) == -1 && errno == ECHILD;
}

inline platform::Value read_json(const fs::path& p) { return platform::Value::parse(ts::read_file(p)); }

}  // namespace engine_test
