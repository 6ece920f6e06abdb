// SPDX-License-Identifier: BSD-2-Clause
// A toolkit backend without a display. A test states the answers beforehand (prompt texts
// to type, questions to answer, files to choose, scripts that drive a dialog) and reads back
// everything the front end showed, in order. Anything shown without a scripted answer fails
// the running test and is cancelled, so that no test waits for a user.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ui/ui.h"

namespace qvk {

// One thing the user saw.
struct Shown {
  enum class Kind { Box, Dialog, OpenFile, Cursor };
  Kind kind = Kind::Box;
  ui::WindowHandle owner = nullptr;
  std::u16string text;     // box: its text; prompt dialog: the prompt text; open-file: initial folder
  std::u16string caption;  // box and dialog: the caption; open-file: the title
  std::uint32_t style = 0;  // box
  int dialog = 0;           // dialog: template number
  bool hidden = false;      // prompt dialog: the input shows a mask character
  ui::Cursor cursor = ui::Cursor::Arrow;  // cursor change

  static Shown box(ui::WindowHandle owner, std::u16string text, std::u16string caption, std::uint32_t style);
  static Shown prompt(ui::WindowHandle owner, std::u16string caption, std::u16string text, bool hidden);
  static Shown cursor_change(ui::Cursor cursor);
  bool operator==(const Shown&) const = default;
};
void PrintTo(const Shown& shown, std::ostream* out);

struct OpenFileSeen {
  ui::WindowHandle owner;
  std::u16string title, filter_name, filter_pattern, initial_folder;
  int path_capacity;
};

class ScriptedBackend;

// A live dialog: its control state, and the test's hands on it.
class ScriptedDialog {
 public:
  struct Control {
    ui::ControlTemplate tmpl;
    std::u16string text;
    bool checked = false;
    char16_t password_char = 0;
  };

  ui::WindowHandle handle();
  int template_id() const { return template_->resource_id; }
  const std::u16string& caption() const { return caption_; }
  int small_icon() const { return small_icon_; }
  ui::WindowHandle owner() const { return owner_; }

  std::u16string text(int id);
  void set_text(int id, std::u16string text);  // as if typed: replaces the field's text
  bool checked(int id);
  void set_check(int id, bool checked);  // the bare state, without the group's reaction
  void click_radio(int id);             // an automatic radio button: the rest of its group clears
  char16_t password_char(int id);

  // WM_COMMAND with the button's id; posted messages are delivered afterwards.
  std::intptr_t press(int id);
  std::intptr_t press_enter();   // the default push button
  std::intptr_t press_escape();  // Cancel (2), as the system sends for Escape
  std::intptr_t send(std::uint32_t message, std::uintptr_t wparam = 0, std::intptr_t lparam = 0);

  bool ended() const { return ended_; }
  std::intptr_t result() const { return result_; }

 private:
  friend class ScriptedBackend;
  Control* find(int id);
  std::string describe() const;

  ScriptedBackend* backend_ = nullptr;
  const ui::DialogTemplate* template_ = nullptr;
  ui::DialogProc proc_ = nullptr;
  ui::WindowHandle owner_ = nullptr;
  std::u16string caption_;
  int small_icon_ = 0;
  std::vector<Control> controls_;
  bool ended_ = false;
  std::intptr_t result_ = 0;
};

class ScriptedBackend : public ui::Backend {
 public:
  using DialogScript = std::function<void(ScriptedDialog&)>;

  // Dialogs open in the order scripted here; each script must end its dialog.
  void on_dialog(int template_id, DialogScript script);
  // The next dialog is the prompt dialog showing this prompt text: type, then OK or Cancel.
  void answer_prompt(std::u16string prompt, std::u16string typed);
  void cancel_prompt(std::u16string prompt);
  // The next yes-or-no question gets this answer (ui::IDYES or ui::IDNO).
  void answer_question(int answer);
  void choose_file(std::u16string path);
  void cancel_open_file();

  // Called with every message box as it is shown, before it is answered.
  std::function<void(const Shown&)> on_box;

  // Everything shown, in order, and filtered views.
  std::vector<Shown> shown;
  std::vector<Shown> boxes() const;
  std::vector<Shown> prompts() const;
  std::vector<OpenFileSeen> open_file_requests;

  // Messages delivered through send_message and post_message, with the procedure's answer.
  struct Delivered {
    ui::WindowHandle window;
    std::uint32_t message;
    std::uintptr_t wparam;
    std::intptr_t lparam;
    std::intptr_t answer;
    bool posted;
  };
  std::vector<Delivered> delivered;

  // Lets the event loop run: queued messages reach their dialogs. Also done after every
  // message a test sends through ScriptedDialog.
  void deliver_posted();

  ui::Cursor cursor() const { return cursor_; }
  // The caller's buffer that the latest get_item_text filled: tests look at what the
  // front end leaves in it afterwards.
  struct Read {
    const char16_t* buffer = nullptr;
    int capacity = 0;
  } last_read;
  // Fails the running test for every answer that was scripted and never asked for.
  void expect_all_used();

  int message_box(ui::WindowHandle owner, const char16_t* text, const char16_t* caption,
                  std::uint32_t style) override;
  std::intptr_t dialog_box(const ui::DialogTemplate& dialog, ui::WindowHandle owner, ui::DialogProc proc) override;
  void end_dialog(ui::WindowHandle dialog, std::intptr_t result) override;
  void set_item_text(ui::WindowHandle dialog, int id, const char16_t* text) override;
  int get_item_text(ui::WindowHandle dialog, int id, char16_t* text, int capacity) override;
  int get_item_text_length(ui::WindowHandle dialog, int id) override;
  void set_check(ui::WindowHandle dialog, int id, bool checked) override;
  bool is_checked(ui::WindowHandle dialog, int id) override;
  void set_password_char(ui::WindowHandle dialog, int id, char16_t mask) override;
  void set_caption(ui::WindowHandle dialog, const char16_t* caption) override;
  void set_small_icon(ui::WindowHandle dialog, int icon_id) override;
  std::intptr_t send_message(ui::WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                             std::intptr_t lparam) override;
  void post_message(ui::WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                    std::intptr_t lparam) override;
  bool open_file(const ui::OpenFileRequest& request) override;
  ui::Cursor set_cursor(ui::Cursor cursor) override;

 private:
  friend class ScriptedDialog;
  struct Step {
    int template_id;
    std::string what;
    DialogScript script;
  };
  struct Posted {
    ui::WindowHandle window;
    std::uint32_t message;
    std::uintptr_t wparam;
    std::intptr_t lparam;
  };

  ScriptedDialog* live(ui::WindowHandle handle, const char* operation, bool message = false);
  void cancel_leftover(ScriptedDialog& dialog);

  std::vector<std::unique_ptr<ScriptedDialog>> dialogs_;  // kept to the end, so handles stay unique
  std::deque<Step> steps_;
  std::deque<int> answers_;
  std::deque<std::optional<std::u16string>> files_;
  std::deque<Posted> posted_;
  ui::Cursor cursor_ = ui::Cursor::Arrow;
};

// Installs a scripted backend for one test and checks at the end that every answer was used.
class ScriptedUiTest : public testing::Test {
 protected:
  void SetUp() override { ui::set_backend(&ui_); }
  void TearDown() override {
    ui_.expect_all_used();
    ui::set_backend(nullptr);
  }
  ScriptedBackend ui_;
};

std::string utf8(const std::u16string& text);

}  // namespace qvk
