// SPDX-License-Identifier: BSD-2-Clause
// The seam on a terminal, for the command-line program, without any window: a message box
// is one line of text, a question and the prompt dialog read one line of input. What it shows
// goes through the terminal's output channel (output.h), which the program prints through too.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ui/term/line_reader.h"
#include "ui/term/output.h"
#include "platform/xmalloc.h"
#include "ui/ui.h"

namespace qvk::ui {

class TermBackend final : public Backend {
 public:
  // Input is read from in; information goes to out, everything else to err (descriptors).
  // Every line of err but a prompt or a question begins with "name: ".
  explicit TermBackend(int in = 0, int out = 1, int err = 2, const char* name = "qv-keygen-cli");
  ~TermBackend() override;

  // How long work under the wait cursor goes on before a moving line on a terminal shows it.
  void set_progress_delay(std::chrono::milliseconds delay) { progress_delay_ = delay; }
  // The output channel, to out and err.
  TermOutput& output() { return output_; }
  bool input_is_terminal() const;
  // Quiet: information and warnings are not shown, errors and questions are.
  void set_quiet(bool quiet) { quiet_ = quiet; }
  bool quiet() const { return quiet_; }
  // Information goes to err, as a notice, so that out holds only what a program reads there.
  void set_information_to_err(bool to_err) { information_to_err_ = to_err; }
  // Where a command works on several files in turn: text put before each prompt and question,
  // and before each line of information ("FILE: "), so that it tells which file it is about.
  void set_subject(std::string prompts, std::string information) {
    prompt_subject_ = std::move(prompts);
    information_subject_ = std::move(information);
  }
  // The character set of the terminal, as TermOutput::set_charset takes it: what is read is
  // taken in it and what is written converted to it.
  void set_charset(const char* charset) { output_.set_charset(charset); }
  // Text given in the terminal's character set (an argument, a line of a file) as UTF-8; false
  // when it is no text there.
  bool text_from_terminal(const char* text, std::string& utf8) const;
  // The same for a secret, which is kept in secure memory; null when it is no text.
  SecretText secret_from_terminal(const char* text) const;

  int message_box(WindowHandle owner, const char16_t* text, const char16_t* caption, std::uint32_t style) override;
  // Runs a prompt: a template with a static text (the prompt) and an edit field (the input).
  // Any other dialog needs a window and ends at once with -1.
  std::intptr_t dialog_box(const DialogTemplate& dialog, WindowHandle owner, DialogProc proc) override;
  void end_dialog(WindowHandle dialog, std::intptr_t result) override;
  void set_item_text(WindowHandle dialog, int id, const char16_t* text) override;
  int get_item_text(WindowHandle dialog, int id, char16_t* text, int capacity) override;
  int get_item_text_length(WindowHandle dialog, int id) override;
  void set_check(WindowHandle dialog, int id, bool checked) override;
  bool is_checked(WindowHandle dialog, int id) override;
  void set_password_char(WindowHandle dialog, int id, char16_t mask) override;
  void set_caption(WindowHandle dialog, const char16_t* caption) override;
  void set_small_icon(WindowHandle dialog, int icon_id) override;
  std::intptr_t send_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                             std::intptr_t lparam) override;
  void post_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) override;
  bool open_file(const OpenFileRequest& request) override;
  // The wait cursor on a terminal: a line on err that moves while the work goes on, cleared
  // when the cursor is set back.
  Cursor set_cursor(Cursor cursor) override;
  void still_working() override;

 private:
  enum class Read { Line, Bad, Long, End };
  // Shows the prompt (none when empty), then reads one line into line_; Bad: not UTF-8 text, or
  // it holds a zero byte; Long: more than LineReader::kept bytes, which would be handed on cut.
  Read read_input(const std::string& prompt, bool hidden);
  void wipe_line();
  Window* live(WindowHandle handle) const;

  int in_;
  TermOutput output_;
  LineReader reader_;
  LineReader::Line line_{};
  // line_ in UTF-8 when the terminal's set is another; no character takes more than 3 bytes there.
  char converted_[3 * LineReader::kept + 1] = {};
  const char* text_ = line_;  // the latest line in UTF-8
  bool quiet_ = false, information_to_err_ = false;
  std::string prompt_subject_, information_subject_;
  std::vector<Window*> dialogs_;  // the prompts open now, innermost last
  Cursor cursor_ = Cursor::Arrow;
  std::chrono::milliseconds progress_delay_{500};
  std::chrono::steady_clock::time_point working_since_, drawn_at_;
  std::size_t progress_length_ = 0;  // of the line shown now; 0 when none
  unsigned progress_turn_ = 0;
  bool progress_shown_ = false;  // err is a terminal, learnt when the wait cursor is set
};

}  // namespace qvk::ui
