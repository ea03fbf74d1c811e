// Run time: results and failures of blocking jobs, growth under blocked work, shrinking.
#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "support/support.hpp"

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using testing_support::wait_until;

namespace {

// A gate the test opens once; jobs block on it the way a long chat or load would.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m and not set back to false in this file, so a job that reaches wait() after
  // release() passes straight through.
  bool open = false;
  void wait() {
    std::unique_lock l(m);
    // The predicate is checked before sleeping and after each wake-up, so an early release() or a
    // spurious wake-up does no harm.
    cv.wait(l, [&] { return open; });
  }
  void release() {
    {
      // Setting the flag under the mutex closes the gap between a waiter's check and its sleep;
      // without the lock the notification could fall into that gap and be lost.
      std::lock_guard l(m);
      open = true;
    }
    cv.notify_all();
  }
};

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
  // The lambda has no return statement, so without the explicit int its result type would be void.
  auto std_ex = rt::spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); }).get();
  ASSERT_FALSE(std_ex.has_value());
  EXPECT_EQ(std_ex.error().message, "disk on fire");

  // An int carries no what() text, so the error holds a fixed message instead.
  auto other = rt::spawn_blocking([]() -> int { throw 42; }).get();
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message, "unknown panic");

  // The pool survives both.
  EXPECT_EQ(rt::spawn_blocking([] { return 7; }).get().value(), 7);
}

TEST(Runtime, MoveOnlyJobAndResult) {
  auto p = std::make_unique<int>(5);
  // The captured unique_ptr makes the closure move-only, so this stops compiling if spawn_blocking
  // ever copies its job, for instance into a std::function.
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
  // No job can return while the gate is shut, so a count of 50 means that 50 jobs are being held
  // at the same time.
  ASSERT_TRUE(wait_until([&] { return started.load() == 50; })) << "only " << started.load() << " started";

  std::atomic<bool> task_ran{false};
  rt::spawn([&] { task_ran = true; });
  auto extra = rt::spawn_blocking([] { return 1; });
  // A bounded wait lets a stalled pool fail the test instead of hanging it.
  EXPECT_EQ(extra.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(wait_until([&] { return task_ran.load(); }));
  // The sleepers occupy 50 threads and extra needed one more, which is still counted while it
  // idles.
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
  // spawn gives no future here, so this counter is what shows that the tasks are done with the
  // locals they hold by reference.
  EXPECT_TRUE(wait_until([&] { return finished.load() == 50; }));
}

TEST(Runtime, IdleThreadsEnd) {
  // The timeout belongs to the runtime, not to this test, so it is raised again at the end.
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
  // The sink refers to m and errors on this stack frame, so it has to be removed before they go
  // out of scope.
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
