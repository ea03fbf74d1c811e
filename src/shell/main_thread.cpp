/*
 * Queues jobs from other threads and runs them in order from a GLib source on the main loop. The
 * source removes itself once the queue is empty, and post() installs a new one when none is
 * scheduled. g_m guards the queue, the flag and the count, but is released while a job runs so
 * that the job may post more.
 */
#include "shell/main_thread.hpp"

#include <glib.h>

#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/log.hpp"

namespace shell::main_thread {
namespace {

std::mutex g_m;
std::deque<std::function<void()>> g_queue;
bool g_scheduled = false;
std::size_t g_waiting = 0;  // posted jobs that have not finished
std::thread::id g_main;

void run(const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    platform::log::error("quorbin_shell", "main-thread job failed: {}", platform::log::outside(e.what()));
  } catch (...) {
    platform::log::error("quorbin_shell", "main-thread job failed");
  }
}

gboolean drain(gpointer) {
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard l(g_m);
      if (g_queue.empty()) {
        // Cleared under the same lock as the empty check, so a concurrent post() either has its
        // job seen here or installs a new source.
        g_scheduled = false;
        return G_SOURCE_REMOVE;
      }
      batch.swap(g_queue);
    }
    for (auto& job : batch) {
      run(job);
      std::lock_guard l(g_m);
      // Counted down after the job has run, so run_or_post() inside a queued job still sees a
      // count above zero and posts.
      --g_waiting;
    }
  }
}

}  // namespace

void post(std::function<void()> job) {
  std::lock_guard l(g_m);
  g_queue.push_back(std::move(job));
  ++g_waiting;
  if (!g_scheduled) {
    g_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  }
}

void run_or_post(std::function<void()> job) {
  if (is_current()) {
    bool idle = false;
    {
      std::lock_guard l(g_m);
      idle = g_waiting == 0;
    }
    if (idle) return run(job);
  }
  post(std::move(job));
}

void adopt_current() { g_main = std::this_thread::get_id(); }
bool is_current() { return std::this_thread::get_id() == g_main; }

}  // namespace shell::main_thread
