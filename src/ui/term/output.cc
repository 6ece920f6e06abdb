// SPDX-License-Identifier: BSD-2-Clause
#include "ui/term/output.h"

#include <unistd.h>

#include <cerrno>

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/text.h"

namespace qvk::ui {
namespace {

// Compared after a whole line is added, so pending_ can pass this by the rest of that line, and a
// block ends at a line end.
constexpr std::size_t out_buffer_limit = 1 << 16;

}  // namespace

// Units below U+00A0 become one byte each, with U+007F to U+009F blanked like the controls below
// 0x20: a, tab, b, U+0085 gives "a b ".
void append_one_line(std::string& out, const char16_t* text) {
  for (const char16_t* p = text; *p != 0;) {
    // A run below U+00A0 gives a byte a unit; a run beyond it is converted as a whole.
    const char16_t* run = p;
    while (*p != 0 && *p < 0xA0) ++p;
    if (p != run) {
      std::size_t at = out.size();
      out.resize(at + static_cast<std::size_t>(p - run));
      // Taken after the resize, which may move the string's storage.
      char* to = out.data() + at;
      for (const char16_t* q = run; q != p; ++q) {
        char16_t c = *q;
        *to++ = c < 0x20 || c >= 0x7F ? ' ' : static_cast<char>(c);
      }
    }
    run = p;
    while (*p >= 0xA0) ++p;
    // Both halves of a surrogate pair are above 0xA0, so a run never splits one.
    if (p != run) append_utf8(out, std::u16string_view(run, static_cast<std::size_t>(p - run)));
  }
}

std::string one_line(const char16_t* text) {
  std::string line;
  append_one_line(line, text);
  return line;
}

TermOutput::TermOutput(int out, int err, const char* name) : out_(out), err_(err), prefix_(std::string(name) + ": ") {}

// A failure here can no longer be reported; a caller that needs to know calls flush() first.
TermOutput::~TermOutput() { flush(); }

void TermOutput::set_charset(const char* charset) {
  std::string name = charset != nullptr ? charset : "";
  charset_ = name == "UTF-8" || name == "utf-8" || name == "ANSI_X3.4-1968" ? "" : name;
}

std::string TermOutput::for_terminal(std::string text) const {
  return charset_.empty() ? text : utf8_to_charset(charset_.c_str(), text);
}

bool TermOutput::flush() {
  // The first error is kept and stops all later writes to out; EIO stands in for a zero errno,
  // which would read as success.
  if (!pending_.empty() && out_error_ == 0 && !write_all(out_, pending_.data(), pending_.size()))
    out_error_ = errno != 0 ? errno : EIO;
  // Dropped after a failure too, so nothing is written twice.
  pending_.clear();
  return out_error_ == 0;
}

void TermOutput::to_err(const std::string& text) {
  flush();
  std::string shown = for_terminal(text);
  write_all(err_, shown.data(), shown.size());
}

// Straight into what waits for out: a file of many keys gives many lines.
void TermOutput::print_text_line(const char16_t* text) {
  if (out_error_ != 0) return;
  if (charset_.empty()) append_one_line(pending_, text);
  else pending_ += for_terminal(one_line(text));
  pending_ += '\n';
  if (pending_.size() >= out_buffer_limit) flush();
}

void TermOutput::print_text_line(const char* text) { print_text_line(ansi_to_wide(text).c_str()); }

void TermOutput::print_line(const char* text) {
  if (out_error_ != 0) return;
  // Asked once: a file of many keys gives many lines.
  if (out_terminal_ < 0) out_terminal_ = isatty(out_) == 1 ? 1 : 0;
  if (out_terminal_ == 1) {
    pending_ += blank_terminal_controls(charset_.empty() ? "UTF-8" : charset_.c_str(), text);
  } else {
    // Runs of bytes that stay go in whole.
    for (const char* p = text; *p != '\0';) {
      // The cast keeps bytes from 0x80 up in the run where char is signed; the final zero ends it,
      // being below 0x20.
      const char* run = p;
      while (static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7F) ++p;
      pending_.append(run, static_cast<std::size_t>(p - run));
      if (*p != '\0') {
        pending_ += ' ';
        ++p;
      }
    }
  }
  pending_ += '\n';
  if (pending_.size() >= out_buffer_limit) flush();
}

// The text is made one line before the line feed is added, which would otherwise become a space.
void TermOutput::print_error(const char* text) { to_err(prefix_ + one_line(ansi_to_wide(text).c_str()) + "\n"); }

}  // namespace qvk::ui
