#include "support/support.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testing_support {

fs::path source_dir() { return QUORBIN_SOURCE_DIR; }
fs::path binary_dir() { return QUORBIN_BINARY_DIR; }

fs::path make_dir(const std::string& name) {
  auto p = sandbox() / "dirs" / name;
  fs::create_directories(p);
  return p;
}

void write_file(const fs::path& p, std::string_view data) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_script(const fs::path& p, std::string_view text) {
  write_file(p, text);
  ::chmod(p.c_str(), 0755);
}

const fs::path& stub_bin() {
  static const fs::path dir = [] {
    auto d = sandbox() / "stub-bin";
    fs::create_directories(d);
    const char* old = std::getenv("PATH");
    std::string path = d.string() + ":" + (old ? old : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
    return d;
  }();
  return dir;
}

void add_stub(const std::string& name, std::string_view script_text) {
  write_script(stub_bin() / name, script_text);
}

std::string set_path(const std::string& value) {
  const char* old = std::getenv("PATH");
  std::string prev = old ? old : "";
  ::setenv("PATH", value.c_str(), 1);
  return prev;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

int processes_with(const std::string& marker) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(stat)), {});
    auto close = s.rfind(')');
    if (close == std::string::npos || close + 2 >= s.size() || s[close + 2] == 'Z') continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), {});
    if (cmd.find(marker) != std::string::npos) ++n;
  }
  return n;
}

void RecordingChannel::send(std::string json_text) {
  std::lock_guard l(m_);
  messages_.push_back(std::move(json_text));
}
std::vector<std::string> RecordingChannel::messages() const {
  std::lock_guard l(m_);
  return messages_;
}

void RecordingAppHandle::emit(std::string_view event, std::string payload_json) {
  std::lock_guard l(m_);
  events_.emplace_back(std::string(event), std::move(payload_json));
}
std::expected<fs::path, std::string> RecordingAppHandle::app_cache_dir() {
  return sandbox() / "cache" / "com.quorai.code";
}
bool RecordingAppHandle::eval_in_window(std::string_view label, std::string script) {
  if (!has_main_window || label != "main") return false;
  std::lock_guard l(m_);
  scripts_.emplace_back(std::string(label), std::move(script));
  return true;
}
std::vector<std::pair<std::string, std::string>> RecordingAppHandle::events() const {
  std::lock_guard l(m_);
  return events_;
}
std::vector<std::pair<std::string, std::string>> RecordingAppHandle::scripts() const {
  std::lock_guard l(m_);
  return scripts_;
}

}  // namespace testing_support
