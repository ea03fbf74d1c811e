#pragma once
// Run time: a worker pool for command tasks and a blocking pool for blocking jobs.
// Both grow on demand (up to a generous cap) and shrink when idle, so a long chat
// or a model load never starves other commands. Thread-safe; callable from any thread.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <future>
#include <string>

namespace platform::runtime {

// Runs `task` on the worker pool. An exception escaping it is logged and swallowed.
void spawn(std::move_only_function<void()> task);

// Why a job ended abnormally: the printable cause of the escaping exception.
struct JoinError {
  std::string message;
};

// Runs `job` on the blocking pool; the future yields its value, or a JoinError when an
// exception escaped the job. Callers turn that into texts such as "Thread error: {}".
template <class F>
auto spawn_blocking(F&& job) -> std::future<std::expected<std::invoke_result_t<F>, JoinError>>;

// Low-level hook used by spawn_blocking.
void spawn_blocking_raw(std::move_only_function<void()> job);

// Threads currently alive in each pool (for tests and diagnostics).
std::size_t worker_threads();
std::size_t blocking_threads();

// How long an idle thread waits for work before it ends (default 10 s). For tests.
void set_idle_timeout(std::chrono::milliseconds timeout);

}  // namespace platform::runtime

#include "platform/runtime_impl.hpp"
