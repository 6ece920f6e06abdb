// SPDX-License-Identifier: BSD-2-Clause
// A fixed set of threads that run tasks, the waiting one of the highest priority first, and
// groups of tasks that their starter waits for whole.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace qvk::audit {

class TaskPool {
 public:
  explicit TaskPool(unsigned threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }
  // A task and what it captured are gone before the pool counts it done.
  void submit(int priority, std::function<void()> task);
  // Runs work(0) ... work(count - 1) as tasks and returns when they have ended; not from a task.
  void for_each(std::size_t count, int priority, const std::function<void(std::size_t)>& work);
  // Until every task, also those submitted by tasks, has ended; not from a task.
  void wait();

 private:
  struct Task {
    int priority;
    std::size_t order;
    std::function<void()> run;
    bool operator<(const Task& other) const {
      return priority != other.priority ? priority < other.priority : order > other.order;
    }
  };
  void work();

  std::mutex mutex_;
  std::condition_variable ready_, done_;
  std::priority_queue<Task> queue_;
  std::size_t order_ = 0, unfinished_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

// Tasks that one caller waits for: wait() returns once every task submitted to the group, also
// those its tasks submitted, has ended and its captures are destroyed, so that nothing a task
// may still read is freed under it. A count that reaches zero inside a task would not do: the
// task goes on after it (a loop's next test, its captures' destructors).
class TaskGroup {
 public:
  explicit TaskGroup(TaskPool& pool) : pool_(pool) {}
  ~TaskGroup() { wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  TaskPool& pool() { return pool_; }
  // From any thread, a task of the group among them.
  void submit(int priority, std::function<void()> task);
  // Not from a task of the pool.
  void wait();

 private:
  TaskPool& pool_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t pending_ = 0;
};

}  // namespace qvk::audit
