#include <openssl/crypto.h>

#include <algorithm>

#include "app/dialogs.h"
#include "app/resources.h"
#include "app/texts.h"
#include "platform/text.h"
#include "platform/xmalloc.h"

namespace qvk {
namespace {

struct PromptState {
  char16_t caption[1024];
  char16_t prompt[1024];
  char16_t typed[1024];
  int hide;
};
PromptState prompt_state;

void copy_text(char16_t (&dest)[1024], const char16_t* src) {
  std::size_t n = std::min<std::size_t>(u16len(src), 1023);
  std::copy_n(src, n, dest);
  dest[n] = 0;
}

// What was typed must not outlive its hand-over: it may be a passphrase.
void forget_typed() { OPENSSL_cleanse(prompt_state.typed, sizeof prompt_state.typed); }

// True after OK. Anything else counts as Cancel, so stale text is never handed out.
bool run_prompt(const char16_t* caption, const char16_t* prompt, int hide) {
  copy_text(prompt_state.caption, caption);
  copy_text(prompt_state.prompt, prompt);
  prompt_state.hide = hide;
  std::intptr_t result = ui::backend().dialog_box(prompt_dialog_template(), main_window, prompt_dialog_proc);
  if (result == ui::IDOK) return true;
  forget_typed();
  show_box(texts::canceled_by_user, ui::MB_ICONERROR);
  return false;
}

}  // namespace

int ask_text(const char16_t* caption, const char16_t* prompt, char out[1024]) {
  if (!run_prompt(caption, prompt, 0)) return 0;
  wide_to_ansi(out, 1024, prompt_state.typed);
  forget_typed();
  return 1;
}

char* ask_passphrase(const char16_t* caption, const char16_t* prompt) {
  if (!run_prompt(caption, prompt, 1)) return nullptr;
  // A UTF-16 unit never takes more than three bytes in UTF-8.
  std::size_t size = 3 * u16len(prompt_state.typed) + 1;
  char* text = static_cast<char*>(xmalloc(size));
  wide_to_ansi(text, static_cast<int>(size), prompt_state.typed);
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
          ui.get_item_text(dialog, IDC_PROMPT_INPUT, prompt_state.typed, 1024);
          ui.end_dialog(dialog, ui::IDOK);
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
