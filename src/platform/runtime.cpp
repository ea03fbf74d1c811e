#include "platform/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/log.hpp"

namespace platform::runtime {
namespace {

constexpr std::size_t kMaxThreads = 512;
std::atomic<long long> g_idle_ms{10'000};

// A pool that starts a thread whenever work arrives and no idle thread is left to take it,
// so a job that blocks never holds back the next one; threads end after an idle spell.
// Every queued job is matched by an idle thread or a new one: a thread is started exactly
// when the queue holds more jobs than there are idle threads. Whoever takes a job (a woken
// thread or a busy one that has just finished) takes it from the queue, so the count stays
// right whichever thread gets there first.
class Pool {
 public:
  explicit Pool(const char* name) : name_(name) {}

  void submit(std::move_only_function<void()> job) {
    std::unique_lock lock(m_);
    queue_.push_back(std::move(job));
    if (queue_.size() <= idle_ + returning_ + starting_) {
      if (idle_ > 0) cv_.notify_one();
      return;
    }
    if (threads_ >= kMaxThreads) return;  // queued; the next free thread takes it
    ++threads_;
    ++starting_;
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error& e) {
      --threads_;
      --starting_;
      if (threads_ > 0) return;
      // No thread at all to run it: run it here rather than lose it.
      auto j = std::move(queue_.back());
      queue_.pop_back();
      lock.unlock();
      log::error("platform::runtime", "cannot start a {} thread: {}", name_, e.what());
      // Run here, on a thread this pool does not own, so the job's end marks no pool.
      Pool* const own = std::exchange(t_pool, nullptr);
      run(j);
      t_pool = own;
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

  // The running job has done what its submitter waits for; from here on its thread only
  // winds down and comes back for work, so it counts as free.
  void returning() {
    std::lock_guard lock(m_);
    ++returning_;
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
    t_pool = this;
    std::unique_lock lock(m_);
    --starting_;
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
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      // A wake-up meant for this job may have gone to a thread that found it taken; pass
      // one on while work and idle threads remain.
      if (!queue_.empty() && idle_ > 0) cv_.notify_one();
      lock.unlock();
      run(job);
      job = nullptr;  // destroy captures outside the lock
      lock.lock();
      if (t_returning) {
        t_returning = false;
        --returning_;
      }
    }
  }

  const char* name_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;       // threads waiting for work; each takes a queued job when it wakes
  std::size_t starting_ = 0;   // threads started for queued work, not yet at the queue
  std::size_t returning_ = 0;  // threads whose job has signalled its end, on their way back

  static thread_local Pool* t_pool;
  static thread_local bool t_returning;
  friend void detail::job_ending();
};

thread_local Pool* Pool::t_pool = nullptr;
thread_local bool Pool::t_returning = false;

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

namespace detail {
void job_ending() {
  if (!Pool::t_pool || Pool::t_returning) return;
  Pool::t_returning = true;
  Pool::t_pool->returning();
}
}  // namespace detail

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
