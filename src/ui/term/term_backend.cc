// SPDX-License-Identifier: BSD-2-Clause
#include "ui/term/term_backend.h"

#include <openssl/crypto.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/text.h"
#include "ui/term/hidden_input.h"

namespace qvk::ui {

// A prompt on the terminal: what its procedure set, and the line typed for it.
struct Window {
  struct Posted {
    std::uint32_t message;
    std::uintptr_t wparam;
    std::intptr_t lparam;
  };

  DialogProc proc = nullptr;
  int prompt_id = ID_NONE, input_id = ID_NONE;
  std::u16string caption, prompt;
  char16_t typed[LineReader::kept + 1] = {};  // a UTF-8 byte never gives more than one unit
  char16_t password_char = 0;
  bool ended = false;
  std::intptr_t result = -1;
  std::deque<Posted> posted;

  ~Window() { OPENSSL_cleanse(typed, sizeof typed); }
};

namespace {

constexpr char bad_input[] = "The input is not UTF-8 text, or it holds a zero byte.";
constexpr char bad_locale_input[] = "The input is not text in the locale's character set, or it holds a zero byte.";
constexpr char long_input[] = "The input line is too long: at most 4096 bytes are read.";
constexpr char input_ended[] = "The input has ended.";
constexpr char progress_text[] = "Making the key... ";
constexpr std::chrono::milliseconds progress_step{100};
static_assert(LineReader::kept == 4096);

int copy_out(const char16_t* from, char16_t* to, int capacity) {
  if (to == nullptr || capacity <= 0) return 0;
  int n = static_cast<int>(std::min<std::size_t>(u16len(from), static_cast<std::size_t>(capacity - 1)));
  std::copy_n(from, n, to);
  to[n] = 0;
  return n;
}

std::intptr_t deliver(Window& w, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
  std::intptr_t answer = w.proc(&w, message, wparam, lparam);
  while (!w.posted.empty()) {
    Window::Posted next = w.posted.front();
    w.posted.pop_front();
    w.proc(&w, next.message, next.wparam, next.lparam);
  }
  return answer;
}

}  // namespace

TermBackend::TermBackend(int in, int out, int err, const char* name) : in_(in), output_(out, err, name), reader_(in) {}

TermBackend::~TermBackend() {
  OPENSSL_cleanse(line_, sizeof line_);
  OPENSSL_cleanse(converted_, sizeof converted_);
}

bool TermBackend::text_from_terminal(const char* text, std::string& utf8) const {
  SecretText converted = secret_from_terminal(text);
  if (!converted) return false;
  utf8 = converted.get();
  return true;
}

SecretText TermBackend::secret_from_terminal(const char* text) const {
  const std::string& charset = output_.charset();
  if (charset.empty()) return is_utf8(text) ? SecretText(secure_xstrdup(text)) : nullptr;
  // No character takes more than 3 bytes in UTF-8, as in converted_.
  std::size_t length = std::strlen(text), capacity = 3 * length + 1;
  char* out = static_cast<char*>(secure_xmalloc(capacity));
  bool converted = charset_to_utf8(charset.c_str(), text, length, out, capacity) && is_utf8(out);
  SecretText result(converted ? secure_xstrdup(out) : nullptr);
  secure_xfree(out, capacity);
  return result;
}

bool TermBackend::input_is_terminal() const { return isatty(in_) == 1; }

void TermBackend::wipe_line() {
  OPENSSL_cleanse(line_, sizeof line_);
  if (!output_.charset().empty()) OPENSSL_cleanse(converted_, sizeof converted_);
}

Window* TermBackend::live(WindowHandle handle) const {
  return std::find(dialogs_.begin(), dialogs_.end(), handle) != dialogs_.end() ? handle : nullptr;
}

TermBackend::Read TermBackend::read_input(const std::string& prompt, bool hidden) {
  std::size_t length = 0;
  bool got = false, shown = false;
  // An empty prompt: the line is read without one. The text lives while the input is hidden,
  // which shows it again after Ctrl-Z and fg.
  const std::string shown_prompt = prompt.empty() ? prompt : prompt_subject_ + prompt;
  {
    // Echo goes off before the prompt shows, so that nothing typed on seeing it is echoed.
    HiddenInput hide(hidden ? in_ : -1, output_.err(), shown_prompt);
    if (!shown_prompt.empty()) output_.to_err(shown_prompt);
    got = reader_.read_line(line_, length);
    shown = isatty(in_) && !hide.active();
  }
  // The line ends on the screen as it would have ended had the terminal shown it.
  if ((!got || !shown) && !shown_prompt.empty()) output_.to_err("\n");
  if (!got) return Read::End;
  if (reader_.cut()) {
    OPENSSL_cleanse(line_, sizeof line_);
    return Read::Long;
  }
  text_ = line_;
  bool text = std::strlen(line_) == length;
  if (text && !output_.charset().empty()) {
    text = charset_to_utf8(output_.charset().c_str(), line_, length, converted_, sizeof converted_);
    OPENSSL_cleanse(line_, sizeof line_);
    text_ = converted_;
  }
  if (!text || !is_utf8(text_)) {
    OPENSSL_cleanse(line_, sizeof line_);
    OPENSSL_cleanse(converted_, sizeof converted_);
    return Read::Bad;
  }
  return Read::Line;
}

int TermBackend::message_box(WindowHandle, const char16_t* text, const char16_t*, std::uint32_t style) {
  if ((style & 0x0F) == MB_YESNO) {
    // A script's answer is read as typed, but its question is shown to no one: what was not
    // answered yes is for the one who asked to tell.
    bool yes = read_input(input_is_terminal() ? one_line(text) + " [y/N] " : "", false) == Read::Line &&
               (strcasecmp(text_, "y") == 0 || strcasecmp(text_, "yes") == 0);
    wipe_line();
    return yes ? IDYES : IDNO;
  }
  bool notice = (style & 0xF0) == MB_ICONINFORMATION || (style & 0xF0) == MB_ICONWARNING;
  if (quiet_ && notice) return IDOK;
  if ((style & 0xF0) == MB_ICONINFORMATION && !information_to_err_) {
    output_.print_text_line(
        information_subject_.empty() ? text : (ansi_to_wide(information_subject_.c_str()) + text).c_str());
  } else {
    output_.to_err(output_.prefix() + one_line(text) + "\n");
  }
  return IDOK;
}

std::intptr_t TermBackend::dialog_box(const DialogTemplate& t, WindowHandle, DialogProc proc) {
  Window w;
  w.proc = proc;
  w.caption = t.caption;
  for (const ControlTemplate& c : t.controls) {
    if (c.kind == ControlKind::StaticText && w.prompt_id == ID_NONE) {
      w.prompt_id = c.id;
      w.prompt = c.text;
    }
    if (c.kind == ControlKind::Edit && w.input_id == ID_NONE) w.input_id = c.id;
  }
  if (w.prompt_id == ID_NONE || w.input_id == ID_NONE) return -1;

  dialogs_.push_back(&w);
  deliver(w, WM_INITDIALOG, 0, 0);
  // The procedure decides, as with a dialog's buttons: it may keep the prompt open after
  // OK (say, after a box of its own), and the next line is read for it.
  while (!w.ended) {
    Read got = read_input(one_line(w.prompt.c_str()) + " ", w.password_char != 0);
    bool ended = got == Read::End && !isatty(in_);
    if (got == Read::Bad || got == Read::Long) {
      // Never handed on cut: a passphrase must be taken whole or not at all.
      output_.print_error(got == Read::Long ? long_input : output_.charset().empty() ? bad_input : bad_locale_input);
      // At a terminal the user types it again; piped lines are not shifted to other prompts.
      if (isatty(in_)) continue;
      got = Read::End;
    }
    // Ctrl-D at a terminal is the user's Cancel; a pipe that ends is no choice of anyone's.
    if (ended) output_.print_error(input_ended);
    if (got == Read::Line) ansi_to_wide_buf(w.typed, static_cast<int>(std::size(w.typed)), text_);
    wipe_line();
    deliver(w, WM_COMMAND, got == Read::Line ? IDOK : IDCANCEL, 0);
    OPENSSL_cleanse(w.typed, sizeof w.typed);
    if (ended) {
      std::erase(dialogs_, &w);
      return ID_INPUT_ENDED;
    }
    if (got == Read::End) break;  // nothing more to read, whatever the procedure did
  }
  std::erase(dialogs_, &w);
  return w.ended ? w.result : IDCANCEL;
}

void TermBackend::end_dialog(WindowHandle dialog, std::intptr_t result) {
  if (Window* w = live(dialog)) {
    w->result = result;
    w->ended = true;
  }
}

void TermBackend::set_item_text(WindowHandle dialog, int id, const char16_t* text) {
  Window* w = live(dialog);
  if (w == nullptr) return;
  if (id == w->prompt_id) w->prompt = text;
  if (id == w->input_id) copy_out(text, w->typed, static_cast<int>(std::size(w->typed)));
}

int TermBackend::get_item_text(WindowHandle dialog, int id, char16_t* text, int capacity) {
  Window* w = live(dialog);
  if (w != nullptr && id == w->input_id) return copy_out(w->typed, text, capacity);
  if (w != nullptr && id == w->prompt_id) return copy_out(w->prompt.c_str(), text, capacity);
  return copy_out(u"", text, capacity);
}

int TermBackend::get_item_text_length(WindowHandle dialog, int id) {
  Window* w = live(dialog);
  if (w != nullptr && id == w->input_id) return static_cast<int>(u16len(w->typed));
  if (w != nullptr && id == w->prompt_id) return static_cast<int>(w->prompt.size());
  return 0;
}

// A prompt has no buttons to check.
void TermBackend::set_check(WindowHandle, int, bool) {}
bool TermBackend::is_checked(WindowHandle, int) { return false; }

void TermBackend::set_password_char(WindowHandle dialog, int id, char16_t mask) {
  Window* w = live(dialog);
  if (w != nullptr && id == w->input_id) w->password_char = mask;
}

void TermBackend::set_caption(WindowHandle dialog, const char16_t* caption) {
  if (Window* w = live(dialog)) w->caption = caption;
}

void TermBackend::set_small_icon(WindowHandle, int) {}

std::intptr_t TermBackend::send_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                                        std::intptr_t lparam) {
  Window* w = live(window);
  return w ? w->proc(w, message, wparam, lparam) : 0;
}

void TermBackend::post_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                               std::intptr_t lparam) {
  if (Window* w = live(window)) w->posted.push_back({message, wparam, lparam});
}

// There is no file dialog on a terminal: the file is named on the command line.
bool TermBackend::open_file(const OpenFileRequest&) { return false; }

Cursor TermBackend::set_cursor(Cursor cursor) {
  if (cursor == Cursor::Wait && cursor_ != Cursor::Wait) {
    working_since_ = std::chrono::steady_clock::now();
    progress_turn_ = 0;
    // Asked once for the work: OpenSSL reports progress for every candidate prime.
    progress_shown_ = isatty(output_.err()) == 1;
  }
  if (cursor != Cursor::Wait && progress_length_ > 0) {
    std::string clear = "\r" + std::string(progress_length_, ' ') + "\r";
    write_all(output_.err(), clear.data(), clear.size());
    progress_length_ = 0;
  }
  return std::exchange(cursor_, cursor);
}

void TermBackend::still_working() {
  if (cursor_ != Cursor::Wait || !progress_shown_) return;
  auto now = std::chrono::steady_clock::now();
  if (now - working_since_ < progress_delay_ || (progress_length_ > 0 && now - drawn_at_ < progress_step)) return;
  drawn_at_ = now;
  static constexpr char turns[] = {'|', '/', '-', '\\'};
  std::string line = "\r" + output_.prefix() + progress_text + turns[progress_turn_++ % 4];
  if (progress_length_ == 0) output_.flush();  // what waits for out comes before the line
  write_all(output_.err(), line.data(), line.size());
  progress_length_ = line.size() - 1;
}

}  // namespace qvk::ui
