// SPDX-License-Identifier: BSD-2-Clause
// The terminal program's output channel: lines for standard output, gathered and written in
// blocks, and text for standard error, written after what waits for standard output, all in
// the terminal's character set. The CLI prints its results here; the terminal backend shows
// its boxes and prompts through it.
#pragma once

#include <string>

namespace qvk::ui {

// A text as one line of UTF-8, appended to out: line feeds and the other control characters
// become spaces, so that what a file holds can neither break the line nor send the terminal
// commands.
void append_one_line(std::string& out, const char16_t* text);
std::string one_line(const char16_t* text);

class TermOutput {
 public:
  // Lines for out, the rest for err (descriptors); an error line begins with "name: ".
  TermOutput(int out, int err, const char* name);
  // Writes out what waits for it.
  ~TermOutput();
  TermOutput(const TermOutput&) = delete;
  TermOutput& operator=(const TermOutput&) = delete;

  // The character set of the terminal, an iconv name (nl_langinfo(CODESET)). Null, "UTF-8"
  // and the C locale's "ANSI_X3.4-1968" keep UTF-8.
  void set_charset(const char* charset);
  // Empty for UTF-8.
  const std::string& charset() const { return charset_; }
  // UTF-8 text in the terminal's character set.
  std::string for_terminal(std::string text) const;
  int err() const { return err_; }
  // "name: ", which begins every line of err but a prompt or a question.
  const std::string& prefix() const { return prefix_; }

  // Writes out what waits for it; false when anything meant for out could not be written.
  bool flush();
  // Why out could not be written (an errno value); 0 while all went well.
  int out_error() const { return out_error_; }

  // A line of a file's bytes for out, written as they are (not converted to the terminal's
  // character set), but on one line: a byte below 0x20 and DEL as a space. To a terminal, every
  // control character of its set is a space too (blank_terminal_controls).
  void print_line(const char* text);
  // A line of UTF-8 text for out, as an information box's text goes there (on one line, in the
  // terminal's character set), but of any length.
  void print_text_line(const char* text);
  // The same for UTF-16 text.
  void print_text_line(const char16_t* text);
  // A line of UTF-8 text for err, after "name: ", as an error box's text goes there.
  void print_error(const char* text);
  // UTF-8 text for err as it is, in the terminal's character set; what waits for out goes
  // first, so that a terminal showing both keeps their order.
  void to_err(const std::string& text);

 private:
  int out_, err_;
  std::string prefix_;
  std::string charset_;  // empty: UTF-8
  std::string pending_;  // what waits for out
  int out_error_ = 0;
  int out_terminal_ = -1;  // whether out is a terminal; -1: not asked yet
};

}  // namespace qvk::ui
