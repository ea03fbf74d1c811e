#pragma once
// The engine's one shared state: the running llama-server and the facts of it.
// Threads: every worker that runs an engine command shares it.
// Each mutable field has its own lock; a user locks one field, copies or replaces its
// value and releases it at once (the stop alone holds the child's lock while it kills
// and reaps the child).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace jan_llm {

// A value behind its own lock.
template <class T>
class Locked {
 public:
  explicit Locked(T v = T{}) : value_(std::move(v)) {}
  T get() const {
    std::lock_guard l(m_);
    return value_;
  }
  void set(T v) {
    std::lock_guard l(m_);
    value_ = std::move(v);
  }
  // Runs f(value&) under the lock.
  template <class F>
  auto with(F&& f) {
    std::lock_guard l(m_);
    return f(value_);
  }

 private:
  mutable std::mutex m_;
  T value_;
};

struct JanLLMState {
  const std::string api_key;  // 32 characters of A-Z a-z 0-9; never logged, never sent to the page
  Locked<std::optional<platform::process::Child>> server_process;
  Locked<std::optional<std::uint16_t>> server_port;
  Locked<std::optional<std::string>> model_id;
  Locked<std::optional<std::string>> stderr_log_path;
  Locked<bool> cpu_only{false};
  Locked<std::uint32_t> ctx_size{0};

  // Loads and unloads take this for their whole run, so two never interleave.
  std::mutex load_serial;

  // Draws the key; no server running.
  static std::shared_ptr<JanLLMState> create();

  explicit JanLLMState(std::string key) : api_key(std::move(key)) {}
};

}  // namespace jan_llm
