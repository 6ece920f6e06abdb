// SPDX-License-Identifier: BSD-2-Clause
// A test's hand in a save: something done at one of its steps, and saves as on a file system
// without O_TMPFILE.
#pragma once

#include <functional>
#include <utility>

#include "platform/save.h"

namespace qvk {

// Runs act at the given step of a save, the count-th time the step comes (1: the first),
// once, while the object lives.
class AtStep {
 public:
  AtStep(SaveStep step, std::function<void()> act, int count = 1) {
    step_ = step;
    left_ = count;
    done_ = false;
    act_ = std::move(act);
    save_step_hook = [](SaveStep s) {
      if (s == step_ && !done_ && --left_ == 0) {
        done_ = true;
        act_();
      }
    };
  }
  ~AtStep() {
    save_step_hook = nullptr;
    act_ = nullptr;
  }
  AtStep(const AtStep&) = delete;
  AtStep& operator=(const AtStep&) = delete;
  // Whether the step came and act ran.
  static bool done() { return done_; }

 private:
  static inline SaveStep step_;
  static inline int left_;
  static inline bool done_;
  static inline std::function<void()> act_;
};

// Saves through a named temp file while the object lives (on: as without O_TMPFILE).
class WithoutTmpfile {
 public:
  explicit WithoutTmpfile(bool on = true) { save_without_tmpfile = on; }
  ~WithoutTmpfile() { save_without_tmpfile = false; }
  WithoutTmpfile(const WithoutTmpfile&) = delete;
  WithoutTmpfile& operator=(const WithoutTmpfile&) = delete;
};

}  // namespace qvk
