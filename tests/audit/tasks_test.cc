// SPDX-License-Identifier: BSD-2-Clause
// The task pool and its groups: what a waiter may rely on once wait() returns.
#include "audit/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace qvk::audit {
namespace {

// Each task submits two more down to the depth: 2^(depth + 1) - 1 tasks in all.
void spread(TaskGroup& group, int depth, std::atomic<int>& ran, std::shared_ptr<int> held) {
  ++ran;
  if (depth == 0) return;
  for (int child = 0; child < 2; ++child)
    group.submit(0, [&group, depth, &ran, held] { spread(group, depth - 1, ran, held); });
}

TEST(TaskGroup, WaitsForTasksTheirTasksSubmitAndTheirCaptures) {
  for (unsigned threads : {1u, 2u, 7u}) {
    TaskPool pool(threads);
    for (int round = 0; round < 20; ++round) {
      std::atomic<int> ran = 0;
      auto held = std::make_shared<int>(0);
      {
        TaskGroup group(pool);
        group.submit(0, [&group, &ran, held] { spread(group, 9, ran, held); });
        group.wait();
        EXPECT_EQ(ran.load(), 1023) << threads << " threads";
        // Every capture of every task is destroyed, not only their bodies run.
        EXPECT_EQ(held.use_count(), 1) << threads << " threads";
      }
    }
  }
}

TEST(TaskGroup, GroupsOfOnePoolWaitEachForTheirOwn) {
  TaskPool pool(4);
  std::mutex gate;
  std::unique_lock closed(gate);
  TaskGroup slow(pool), quick(pool);
  std::atomic<bool> slow_done = false;
  slow.submit(0, [&] {
    std::lock_guard open(gate);
    slow_done = true;
  });
  std::atomic<int> ran = 0;
  for (int i = 0; i < 50; ++i) quick.submit(0, [&] { ++ran; });
  quick.wait();
  EXPECT_EQ(ran.load(), 50);
  EXPECT_FALSE(slow_done.load());
  closed.unlock();
  slow.wait();
  EXPECT_TRUE(slow_done.load());
}

TEST(TaskPool, TakesTheHighestPriorityFirstThenTheOldest) {
  TaskPool pool(1);
  std::mutex gate;
  std::unique_lock closed(gate);
  std::vector<int> order;
  pool.submit(1000, [&] { std::lock_guard open(gate); });
  // While the only thread waits at the gate, the queue fills.
  for (int task : {1, 5, 2, 5, 9, 1}) pool.submit(task, [&order, task] { order.push_back(task); });
  pool.submit(5, [&order] { order.push_back(50); });
  closed.unlock();
  pool.wait();
  EXPECT_EQ(order, (std::vector<int>{9, 5, 5, 50, 2, 1, 1}));
}

TEST(TaskPool, ForEachRunsEachIndexOnceAndWaitCoversNestedTasks) {
  for (unsigned threads : {1u, 3u, 16u}) {
    TaskPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    std::vector<std::atomic<int>> seen(1000);
    pool.for_each(seen.size(), 0, [&](std::size_t i) { ++seen[i]; });
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;

    std::atomic<int> ran = 0;
    for (int i = 0; i < 100; ++i)
      pool.submit(0, [&] {
        pool.submit(0, [&] { ++ran; });
        ++ran;
      });
    pool.wait();
    EXPECT_EQ(ran.load(), 200);
  }
  EXPECT_EQ(TaskPool(0).threads(), 1u);
}

}  // namespace
}  // namespace qvk::audit
