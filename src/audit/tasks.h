// SPDX-License-Identifier: BSD-2-Clause
// A fixed set of threads that run tasks, the waiting one of the highest priority first.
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
  void submit(int priority, std::function<void()> task);
  // Runs work(0) ... work(count - 1) as tasks and returns when they are done; not from a task.
  void for_each(std::size_t count, int priority, const std::function<void(std::size_t)>& work);
  // Until every task, also those submitted by tasks, has run; not from a task.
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

}  // namespace qvk::audit
