#include "platform/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/log.hpp"

namespace platform::runtime {
namespace {

constexpr std::size_t kMaxThreads = 512;
std::atomic<long long> g_idle_ms{10'000};

// A pool that starts a thread whenever work arrives and no thread is idle, so a job that
// blocks never holds back the next one; threads end after an idle spell.
class Pool {
 public:
  explicit Pool(const char* name) : name_(name) {}

  void submit(std::move_only_function<void()> job) {
    std::unique_lock lock(m_);
    queue_.push_back(std::move(job));
    if (idle_ > queued_wakeups_) {
      ++queued_wakeups_;
      cv_.notify_one();
      return;
    }
    if (threads_ >= kMaxThreads) return;  // queued; the next free thread takes it
    ++threads_;
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error& e) {
      --threads_;
      if (threads_ > 0) return;
      // No thread at all to run it: run it here rather than lose it.
      auto j = std::move(queue_.back());
      queue_.pop_back();
      lock.unlock();
      log::error("platform::runtime", "cannot start a {} thread: {}", name_, e.what());
      run(j);
    }
  }

  void wake_idle() {
    std::lock_guard lock(m_);
    cv_.notify_all();
  }

  std::size_t threads() {
    std::lock_guard lock(m_);
    return threads_;
  }

 private:
  void run(std::move_only_function<void()>& job) {
    try {
      job();
    } catch (const std::exception& e) {
      log::error("platform::runtime", "a {} task failed: {}", name_, log::outside(e.what()));
    } catch (...) {
      log::error("platform::runtime", "a {} task failed: unknown panic", name_);
    }
  }

  void loop() {
    std::unique_lock lock(m_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        const auto idle_since = std::chrono::steady_clock::now();
        bool woke = true;
        while (queue_.empty()) {
          // Re-read on every wake-up, so a changed time-out reaches threads already idle.
          auto limit = idle_since + std::chrono::milliseconds(g_idle_ms.load());
          if (std::chrono::steady_clock::now() >= limit) {
            woke = false;
            break;
          }
          cv_.wait_until(lock, limit);
        }
        --idle_;
        if (queued_wakeups_ > 0) --queued_wakeups_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run(job);
      job = nullptr;  // destroy captures outside the lock
      lock.lock();
    }
  }

  const char* name_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t queued_wakeups_ = 0;  // idle threads already signalled for queued work
};

// Never destroyed: detached threads may still be using a pool while the process exits.
Pool& workers() {
  static Pool* p = new Pool("worker");
  return *p;
}
Pool& blockers() {
  static Pool* p = new Pool("blocking");
  return *p;
}

}  // namespace

void spawn(std::move_only_function<void()> task) { workers().submit(std::move(task)); }
void spawn_blocking_raw(std::move_only_function<void()> job) { blockers().submit(std::move(job)); }
std::size_t worker_threads() { return workers().threads(); }
std::size_t blocking_threads() { return blockers().threads(); }
void set_idle_timeout(std::chrono::milliseconds timeout) {
  g_idle_ms.store(timeout.count());
  workers().wake_idle();
  blockers().wake_idle();
}

}  // namespace platform::runtime
