// SPDX-License-Identifier: BSD-2-Clause
// Terminal echo off while a secret is typed, and on again at every way out.
#pragma once

#include <string_view>

namespace qvk::ui {

class HiddenInput {
 public:
  // Turns echo off when fd is a terminal; otherwise does nothing. The prompt, written to
  // err by the caller, is written again when the program comes back to the foreground
  // after a stop; it must outlive this object.
  HiddenInput(int fd, int err, std::string_view prompt);
  ~HiddenInput();
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

  // True when echo was turned off: the line feed that ends the input is not shown either.
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

// Called while echo is being turned on again, after the signal handlers are restored and
// before the terminal mode is: the tests raise a signal there. Null in the program.
extern void (*hidden_input_teardown_hook)();

}  // namespace qvk::ui
