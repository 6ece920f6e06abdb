// SPDX-License-Identifier: BSD-2-Clause
#include <openssl/crypto.h>

#include <algorithm>

#include "app/dialogs.h"
#include "app/encoding.h"
#include "app/resources.h"
#include "app/texts.h"
#include "platform/text.h"
#include "platform/xmalloc.h"

namespace qvk {
namespace {

// What was typed, read whole: a buffer that grows to fit. It may hold a passphrase, so it
// lives in secure memory and is wiped once its text is handed out and before it is given
// up for a larger one.
class TypedText {
 public:
  static constexpr std::size_t initial_capacity = 1024;

  TypedText() = default;
  TypedText(const TypedText&) = delete;
  TypedText& operator=(const TypedText&) = delete;
  ~TypedText() { release(); }

  // Room for units units, terminator included.
  char16_t* reserve(std::size_t units) {
    if (units > capacity_) {
      release();
      capacity_ = std::max(units, initial_capacity);
      units_ = static_cast<char16_t*>(secure_xmalloc(capacity_ * sizeof(char16_t)));
      units_[0] = u'\0';
    }
    return units_;
  }
  const char16_t* text() const { return units_ != nullptr ? units_ : u""; }
  void wipe() {
    if (units_ != nullptr) OPENSSL_cleanse(units_, capacity_ * sizeof(char16_t));
  }

 private:
  void release() {
    if (units_ != nullptr) secure_xfree(units_, capacity_ * sizeof(char16_t));
    units_ = nullptr;
    capacity_ = 0;
  }

  char16_t* units_ = nullptr;
  std::size_t capacity_ = 0;
};

struct PromptState {
  char16_t caption[1024];
  char16_t prompt[1024];
  TypedText typed;
  int hide;
};
PromptState prompt_state;
Outcome last_prompt = Outcome::done;

void copy_text(char16_t (&dest)[1024], const char16_t* src) {
  std::size_t n = std::min<std::size_t>(u16len(src), 1023);
  std::copy_n(src, n, dest);
  dest[n] = 0;
}

// What was typed must not outlive its hand-over: it may be a passphrase.
void forget_typed() { prompt_state.typed.wipe(); }

// Whether visible text fits ask_text's 1024 bytes, terminator included, as 8-bit text.
bool fits_eight_bit(const char16_t* text) {
  char probe[1024];
  bool fits = wide_to_ansi(probe, sizeof probe, text) != 0;
  OPENSSL_cleanse(probe, sizeof probe);
  return fits;
}

// True after OK. Anything else counts as Cancel, so stale text is never handed out.
bool run_prompt(const char16_t* caption, const char16_t* prompt, int hide) {
  copy_text(prompt_state.caption, caption);
  copy_text(prompt_state.prompt, prompt);
  prompt_state.hide = hide;
  std::intptr_t result = ui::backend().dialog_box(prompt_dialog_template(), main_window, prompt_dialog_proc);
  last_prompt = result == ui::IDOK ? Outcome::done : result == ui::ID_INPUT_ENDED ? Outcome::failed : Outcome::canceled;
  if (result == ui::IDOK) return true;
  forget_typed();
  // The backend has told that its input ended: that is no choice of the user's.
  if (result != ui::ID_INPUT_ENDED) show_box(texts::canceled_by_user, ui::MB_ICONERROR);
  return false;
}

// OK: reads the whole field. Visible text that holds control characters, or is too long
// for its 8-bit form, is refused in the prompt, which stays open, rather than handed out.
void accept_input(ui::Backend& ui, ui::WindowHandle dialog) {
  auto capacity = static_cast<std::size_t>(std::max(ui.get_item_text_length(dialog, IDC_PROMPT_INPUT), 0)) + 1;
  char16_t* typed = prompt_state.typed.reserve(capacity);
  ui.get_item_text(dialog, IDC_PROMPT_INPUT, typed, static_cast<int>(capacity));
  // Visible text becomes a comment, which ends a one-line key line: a line break or a
  // control there would make a second line or hide what follows.
  const char16_t* refusal = prompt_state.hide            ? nullptr
                            : has_control_characters(typed) ? texts::text_holds_controls
                            : !fits_eight_bit(typed)        ? texts::text_too_long
                            : !storable(typed)              ? texts::text_not_storable
                                                            : nullptr;
  if (refusal != nullptr) {
    forget_typed();
    ui.message_box(dialog, refusal, texts::caption, ui::MB_ICONERROR);
    return;
  }
  ui.end_dialog(dialog, ui::IDOK);
}

}  // namespace

Outcome prompt_outcome() { return last_prompt; }

int ask_text(const char16_t* caption, const char16_t* prompt, char out[1024]) {
  if (!run_prompt(caption, prompt, 0)) return 0;
  wide_to_ansi(out, 1024, prompt_state.typed.text());
  forget_typed();
  return 1;
}

char* ask_passphrase(const char16_t* caption, const char16_t* prompt) {
  if (!run_prompt(caption, prompt, 1)) return nullptr;
  // A UTF-16 unit never takes more than three bytes in UTF-8.
  std::size_t size = 3 * u16len(prompt_state.typed.text()) + 1;
  char* text = static_cast<char*>(secure_xmalloc(size));
  wide_to_ansi(text, static_cast<int>(size), prompt_state.typed.text());
  forget_typed();
  return text;
}

std::intptr_t prompt_dialog_proc(ui::WindowHandle dialog, std::uint32_t message, std::uintptr_t wparam,
                                 std::intptr_t) {
  ui::Backend& ui = ui::backend();
  switch (message) {
    case ui::WM_INITDIALOG:
      ui.set_caption(dialog, prompt_state.caption);
      ui.set_item_text(dialog, IDC_PROMPT_TEXT, prompt_state.prompt);
      if (prompt_state.hide) ui.set_password_char(dialog, IDC_PROMPT_INPUT, u'*');
      return 1;
    case ui::WM_COMMAND:
      switch (wparam & 0xFFFF) {
        case ui::IDOK:
          accept_input(ui, dialog);
          break;
        case ui::IDCANCEL:
          ui.end_dialog(dialog, ui::IDCANCEL);
          break;
      }
      return 0;
  }
  return 0;
}

}  // namespace qvk
