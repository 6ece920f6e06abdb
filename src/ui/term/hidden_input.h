// Terminal echo off while a secret is typed, and on again at every way out.
#pragma once

namespace qvk::ui {

class HiddenInput {
 public:
  // Turns echo off when fd is a terminal; otherwise does nothing.
  explicit HiddenInput(int fd);
  ~HiddenInput();
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

  // True when echo was turned off: the line feed that ends the input is not shown either.
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

}  // namespace qvk::ui
