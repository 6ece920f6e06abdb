// SPDX-License-Identifier: BSD-2-Clause
// The parts of a backend without a display that no benchmark needs to answer.
#pragma once

#include <utility>

#include "ui/ui.h"

namespace qvk::bench {

class QuietBackend : public ui::Backend {
 public:
  void set_check(ui::WindowHandle, int, bool) override {}
  bool is_checked(ui::WindowHandle, int) override { return false; }
  void set_password_char(ui::WindowHandle, int, char16_t) override {}
  void set_caption(ui::WindowHandle, const char16_t*) override {}
  void set_small_icon(ui::WindowHandle, int) override {}
  std::intptr_t send_message(ui::WindowHandle, std::uint32_t, std::uintptr_t, std::intptr_t) override { return 0; }
  void post_message(ui::WindowHandle, std::uint32_t, std::uintptr_t, std::intptr_t) override {}
  bool open_file(const ui::OpenFileRequest&) override { return false; }
  ui::Cursor set_cursor(ui::Cursor c) override { return std::exchange(cursor_, c); }

 private:
  ui::Cursor cursor_ = ui::Cursor::Arrow;
};

}  // namespace qvk::bench
