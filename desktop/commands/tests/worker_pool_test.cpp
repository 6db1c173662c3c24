#include "tessaline/desktop/commands/worker_pool.hpp"

#include <atomic>
#include <future>
#include <set>

#include <gtest/gtest.h>

namespace tessaline::desktop::commands {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, RunsTasksSideBySide) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::atomic<int> waiting{0};
  std::promise<void> all_waiting;
  // Declared last, so it joins its tasks before the values they wait on go.
  WorkerPool pool(4);
  for (int i = 0; i < 4; ++i) {
    pool.post([&] {
      if (++waiting == 4) all_waiting.set_value();
      opened.wait();
    });
  }
  // Four blocked tasks at once: none waits for another to finish.
  EXPECT_EQ(all_waiting.get_future().wait_for(5s), std::future_status::ready);
  gate.set_value();
}

TEST(WorkerPoolTest, DestroyingDropsQueuedTasksAndJoinsRunningOnes) {
  std::atomic<int> ran{0};
  std::promise<void> started;
  {
    WorkerPool pool(1);
    pool.post([&] {
      started.set_value();
      std::this_thread::sleep_for(50ms);
      ++ran;
    });
    started.get_future().wait();
    pool.post([&] { ran += 100; });  // still queued when the pool goes
  }
  EXPECT_EQ(ran.load(), 1);
}

// The program's end: queued tasks never start, running ones get the time given, and the pool
// says whether they all ended.
TEST(WorkerPoolTest, StopDropsQueuedTasksAndWaitsForRunningOnesWithinItsLimit) {
  std::atomic<int> ran{0};
  std::promise<void> started;
  WorkerPool pool(1);
  pool.post([&] {
    started.set_value();
    std::this_thread::sleep_for(200ms);
    ++ran;
  });
  started.get_future().wait();
  pool.post([&] { ran += 100; });
  EXPECT_TRUE(pool.stop(10s));
  EXPECT_EQ(ran.load(), 1);
  pool.post([&] { ran += 1000; });  // refused once stopped
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran.load(), 1);
}

TEST(WorkerPoolTest, StopGivesUpOnATaskThatOutlivesItsLimit) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::promise<void> started;
  WorkerPool pool(2);
  pool.post([&] {
    started.set_value();
    opened.wait();
  });
  started.get_future().wait();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool.stop(300ms));
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 5s);
  gate.set_value();  // the destructor joins it once it ends
}

}  // namespace
}  // namespace tessaline::desktop::commands
