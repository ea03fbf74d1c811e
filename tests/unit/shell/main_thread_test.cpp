// Jobs for the main thread: one order for posted jobs and those run at once.
#include "shell/main_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

namespace main_thread = shell::main_thread;

TEST(MainThread, RunOrPostRunsAtOnceOnlyWhenNothingPostedWaits) {
  main_thread::adopt_current();
  std::vector<int> order;
  main_thread::run_or_post([&] { order.push_back(1); });
  EXPECT_EQ(order, std::vector<int>{1});
  main_thread::post([&] { order.push_back(2); });
  main_thread::run_or_post([&] { order.push_back(3); });  // behind the job posted before it
  std::thread([&] { main_thread::run_or_post([&] { order.push_back(4); }); }).join();
  EXPECT_EQ(order, std::vector<int>{1});
  while (order.size() < 4) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  main_thread::run_or_post([&] { order.push_back(5); });  // the queue is empty again
  EXPECT_EQ(order.back(), 5);
}

}  // namespace
