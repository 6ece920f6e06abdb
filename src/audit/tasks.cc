// SPDX-License-Identifier: BSD-2-Clause
#include "audit/tasks.h"

#include <algorithm>
#include <latch>

namespace qvk::audit {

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
    queue_.push({priority, order_++, std::move(task)});
    ++unfinished_;
  }
  ready_.notify_one();
}

void TaskPool::for_each(std::size_t count, int priority, const std::function<void(std::size_t)>& work) {
  std::latch finished(static_cast<std::ptrdiff_t>(count));
  for (std::size_t i = 0; i < count; ++i)
    submit(priority, [&, i] {
      work(i);
      finished.count_down();
    });
  finished.wait();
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
      run = std::move(const_cast<Task&>(queue_.top()).run);
      queue_.pop();
    }
    run();
    std::lock_guard lock(mutex_);
    if (--unfinished_ == 0) done_.notify_all();
  }
}

}  // namespace qvk::audit
