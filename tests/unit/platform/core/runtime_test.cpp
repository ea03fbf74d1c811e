// Run time: results and failures of blocking jobs, growth under blocked work, shrinking.
#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "support/support.hpp"

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using testing_support::wait_until;

namespace {

// A gate the test opens once; jobs block on it the way a long chat or load would.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard l(m);
      open = true;
    }
    cv.notify_all();
  }
};

// The process's thread count as the kernel keeps it: one number, read in one go.
std::size_t process_threads() {
  const std::string status = platform::paths::read_whole_file("/proc/self/status").value_or(std::string());
  const auto at = status.find("\nThreads:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 9));
}

void raise_to(std::atomic<std::size_t>& peak, std::size_t value) {
  std::size_t seen = peak.load();
  while (value > seen && !peak.compare_exchange_weak(seen, value)) {
  }
}

}  // namespace

TEST(Runtime, SpawnBlockingYieldsValue) {
  auto f = rt::spawn_blocking([] { return std::string("done"); });
  auto r = f.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "done");

  auto v = rt::spawn_blocking([] {}).get();
  EXPECT_TRUE(v.has_value());
}

TEST(Runtime, EscapingExceptionBecomesJoinError) {
  auto std_ex = rt::spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); }).get();
  ASSERT_FALSE(std_ex.has_value());
  EXPECT_EQ(std_ex.error().message, "disk on fire");

  auto other = rt::spawn_blocking([]() -> int { throw 42; }).get();
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message, "unknown panic");

  // The pool survives both.
  EXPECT_EQ(rt::spawn_blocking([] { return 7; }).get().value(), 7);
}

TEST(Runtime, MoveOnlyJobAndResult) {
  auto p = std::make_unique<int>(5);
  auto r = rt::spawn_blocking([p = std::move(p)]() mutable { return std::move(p); }).get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, 5);
}

TEST(Runtime, FiftyBlockedJobsDoNotStopNewWork) {
  Gate gate;
  std::atomic<int> started{0};
  std::vector<std::future<std::expected<void, rt::JoinError>>> sleepers;
  for (int i = 0; i < 50; ++i)
    sleepers.push_back(rt::spawn_blocking([&] {
      ++started;
      gate.wait();
    }));
  ASSERT_TRUE(wait_until([&] { return started.load() == 50; })) << "only " << started.load() << " started";

  std::atomic<bool> task_ran{false};
  rt::spawn([&] { task_ran = true; });
  auto extra = rt::spawn_blocking([] { return 1; });
  EXPECT_EQ(extra.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(wait_until([&] { return task_ran.load(); }));
  EXPECT_GE(rt::blocking_threads(), 51u);

  gate.release();
  for (auto& s : sleepers) EXPECT_TRUE(s.get().has_value());
}

TEST(Runtime, BlockedTasksDoNotStopNewTasks) {
  Gate gate;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 50; ++i)
    rt::spawn([&] {
      ++started;
      gate.wait();
      ++finished;
    });
  ASSERT_TRUE(wait_until([&] { return started.load() == 50; }));
  std::atomic<bool> ran{false};
  rt::spawn([&] { ran = true; });
  EXPECT_TRUE(wait_until([&] { return ran.load(); }));
  gate.release();
  EXPECT_TRUE(wait_until([&] { return finished.load() == 50; }));
}

// The way the host runs a command: a task per call, awaiting a blocking job. With eight calls
// in flight neither pool may grow beyond what the load needs, however long it runs.
TEST(Runtime, SteadyLoadKeepsThreadsNearTheLoad) {
  constexpr int kInFlight = 8;
  constexpr int kCalls = 20'000;
  std::counting_semaphore<kInFlight> slots(kInFlight);
  std::atomic<std::size_t> peak_workers{0}, peak_blocking{0}, peak_process{0};
  std::atomic<int> done{0};
  // Start from empty pools, whatever ran before in this process.
  rt::set_idle_timeout(1ms);
  ASSERT_TRUE(wait_until([] { return rt::worker_threads() + rt::blocking_threads() == 0; }));
  rt::set_idle_timeout(10s);
  const std::size_t before = process_threads();
  for (int i = 0; i < kCalls; ++i) {
    slots.acquire();
    rt::spawn([&] {
      auto r = rt::spawn_blocking([] { return 1; }).get();
      EXPECT_TRUE(r.has_value());
      raise_to(peak_workers, rt::worker_threads());
      raise_to(peak_blocking, rt::blocking_threads());
      raise_to(peak_process, process_threads());
      ++done;
      slots.release();
    });
  }
  for (int i = 0; i < kInFlight; ++i) slots.acquire();
  ASSERT_TRUE(wait_until([&] { return done.load() == kCalls; }));
  // A blocking job counts its thread as free before its caller hears of the end, so that
  // pool never holds more threads than jobs in flight. A task's thread is free once the
  // task returns; one preempted on its way back may make room for one more.
  EXPECT_LE(peak_blocking.load(), std::size_t{kInFlight});
  EXPECT_LE(peak_workers.load(), 4u * kInFlight);
  EXPECT_LT(peak_process.load(), before + 5u * kInFlight) << "threads before the run: " << before;
}

TEST(Runtime, IdleThreadsEnd) {
  rt::set_idle_timeout(200ms);
  Gate gate;
  std::atomic<int> started{0};
  std::vector<std::future<std::expected<void, rt::JoinError>>> jobs;
  for (int i = 0; i < 8; ++i)
    jobs.push_back(rt::spawn_blocking([&] {
      ++started;
      gate.wait();
    }));
  ASSERT_TRUE(wait_until([&] { return started.load() == 8; }));
  EXPECT_GE(rt::blocking_threads(), 8u);
  gate.release();
  for (auto& j : jobs) j.get();
  EXPECT_TRUE(wait_until([] { return rt::blocking_threads() == 0; }));

  std::atomic<bool> ran{false};
  rt::spawn([&] { ran = true; });
  ASSERT_TRUE(wait_until([&] { return ran.load(); }));
  EXPECT_TRUE(wait_until([] { return rt::worker_threads() == 0; }));

  // A shrunken pool grows again.
  EXPECT_EQ(rt::spawn_blocking([] { return 3; }).get().value(), 3);
  rt::set_idle_timeout(10s);
}

TEST(Runtime, TaskExceptionIsLoggedAndSwallowed) {
  std::mutex m;
  std::vector<std::string> errors;
  int id = platform::log::add_sink([&](const platform::log::Record& r) {
    if (r.level != platform::log::Level::Error) return;
    std::lock_guard l(m);
    errors.emplace_back(r.message);
  });
  rt::spawn([] { throw std::runtime_error("task broke"); });
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard l(m);
    return !errors.empty();
  }));
  {
    std::lock_guard l(m);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find("task broke"), std::string::npos) << errors[0];
  }
  std::atomic<bool> ran{false};
  rt::spawn([&] { ran = true; });
  EXPECT_TRUE(wait_until([&] { return ran.load(); }));
  platform::log::remove_sink(id);
}
