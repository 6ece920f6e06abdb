// SPDX-License-Identifier: BSD-2-Clause
#include "audit/tasks.h"

#include <algorithm>

namespace qvk::audit {

// Workers sleep on one mutex-guarded queue, take its top task, run it unlocked and count it off
// once its captures are destroyed. A group wraps each task to keep a count of its own, so a caller
// can wait for those tasks alone. Destruction lets the workers drain the queue before they are
// joined.
TaskPool::TaskPool(unsigned threads) {
  for (unsigned t = 0; t < std::max(threads, 1u); ++t) threads_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  threads_.clear();  // joined while the queue still lives
}

void TaskPool::submit(int priority, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // At equal priority the lower order wins: of (5, 0), (5, 1) and (7, 2), the last runs first,
    // then 0, then 1.
    queue_.push({priority, order_++, std::move(task)});
    ++unfinished_;
  }
  ready_.notify_one();
}

void TaskPool::for_each(std::size_t count, int priority, const std::function<void(std::size_t)>& work) {
  TaskGroup group(*this);
  // Holding work by reference is sound because wait() below outlasts the tasks.
  for (std::size_t i = 0; i < count; ++i) group.submit(priority, [&work, i] { work(i); });
  group.wait();
}

void TaskPool::wait() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return unfinished_ == 0; });
}

void TaskPool::work() {
  for (;;) {
    std::function<void()> run;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      // top() is const; moving run out leaves priority and order, which pop() compares, intact.
      run = std::move(const_cast<Task&>(queue_.top()).run);
      queue_.pop();
    }
    run();
    run = nullptr;
    std::lock_guard lock(mutex_);
    // Tasks this one submitted were counted before this, so zero cannot show while they remain.
    if (--unfinished_ == 0) done_.notify_all();
  }
}

void TaskGroup::submit(int priority, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // Counted before the pool can run it, or the task's own decrement could wrap below zero.
    ++pending_;
  }
  pool_.submit(priority, [this, task = std::move(task)]() mutable {
    task();
    task = nullptr;
    // Told under the lock: once wait() can see zero, the group may be gone.
    std::lock_guard lock(mutex_);
    if (--pending_ == 0) ended_.notify_all();
  });
}

void TaskGroup::wait() {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return pending_ == 0; });
}

}  // namespace qvk::audit
