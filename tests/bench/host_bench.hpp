#pragma once
// What the benchmarks that drive a real host share: a sandbox of their own, the window's
// settings, the stand-in model server installed where the host looks for llama-server, and
// the stream it answers chats with.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace host_bench {

namespace fs = std::filesystem;
using json = nlohmann::json;

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Every test-like folder of the run below one temporary folder, like the suite's sandbox.
struct Sandbox {
  fs::path base;
  Sandbox() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = (fs::path(tmp && *tmp ? tmp : "/tmp") / "quorbin-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    base = templ;
    for (const char* v : {"HOME", "TMPDIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      const fs::path dir = base / v;
      fs::create_directories(dir);
      ::setenv(v, dir.c_str(), 1);
    }
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
};

// The settings the host gives its web view, for a display set up by the caller.
inline void set_window_env(const std::string& display) {
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GTK_A11Y", "none", 1);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
}

// Links the stand-in server where the host looks for llama-server (below HOME) and puts a
// stub nvidia-smi first on PATH, so the engine starts on any machine.
inline void install_fake_llama(const fs::path& fake, const fs::path& stubs) {
  const fs::path home = std::getenv("HOME");
  const fs::path engine = home / ".jan/engines/llama.cpp/linux-avx2-x64/llama-server";
  fs::create_directories(engine.parent_path());
  fs::create_symlink(fake, engine);
  write_text(stubs / "nvidia-smi", "#!/bin/sh\nexit 0\n");
  fs::permissions(stubs / "nvidia-smi", fs::perms::owner_all);
  ::setenv("PATH", (stubs.string() + ":" + std::getenv("PATH")).c_str(), 1);
}

inline std::string sse_piece(const std::string& content) {
  json chunk = {
      {"choices",
       json::array({{{"index", 0}, {"delta", {{"content", content}}}, {"finish_reason", nullptr}}})}};
  return "data: " + chunk.dump() + "\n\n";
}

// The stand-in server's control: every chat answered with `deltas` small pieces, then the end.
inline json chat_control(int deltas) {
  json pieces = json::array();
  for (int i = 0; i < deltas; ++i) pieces.push_back(sse_piece(" w" + std::to_string(i % 10)));
  json done = {
      {"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}})}};
  pieces.push_back("data: " + done.dump() + "\n\n");
  pieces.push_back("data: [DONE]\n\n");
  return {{"sse_pieces", pieces}};
}

}  // namespace host_bench
