// SPDX-License-Identifier: BSD-2-Clause
// The seam on a terminal, for the command-line program, without any window: a message box
// is one line of text, a question and the prompt dialog read one line of input.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ui/term/line_reader.h"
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
  // Writes out what waits for it; false when anything meant for out could not be written.
  bool flush();
  // Why out could not be written (an errno value); 0 while all went well.
  int out_error() const { return out_error_; }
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
  // A line of UTF-8 text for err, after "name: ", as an error box's text goes there.
  void print_error(const char* text);
  // A line of a file's bytes for out, written as they are (not converted to the terminal's
  // character set), but on one line: a byte below 0x20 and DEL as a space. To a terminal, every
  // control character of its set is a space too (blank_terminal_controls).
  void print_line(const char* text);
  // A line of UTF-8 text for out, as an information box's text goes there (on one line, in the
  // terminal's character set), but of any length.
  void print_text_line(const char* text);
  // The character set of the terminal, an iconv name (nl_langinfo(CODESET)): what is read is
  // taken in it and what is written converted to it. Null, "UTF-8" and the C locale's
  // "ANSI_X3.4-1968" keep UTF-8.
  void set_charset(const char* charset);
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
  // UTF-8 text in the terminal's character set.
  std::string for_terminal(std::string text) const;
  void to_out(const char16_t* text);
  void to_err(const std::string& text);
  Window* live(WindowHandle handle) const;

  int in_, out_, err_;
  std::string prefix_;
  LineReader reader_;
  LineReader::Line line_{};
  std::string charset_;  // empty: UTF-8
  // line_ in UTF-8 when the terminal's set is another; no character takes more than 3 bytes there.
  char converted_[3 * LineReader::kept + 1] = {};
  const char* text_ = line_;  // the latest line in UTF-8
  std::string pending_;  // what waits for out
  int out_error_ = 0;
  int out_terminal_ = -1;  // whether out is a terminal; -1: not asked yet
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
