#include "app/entry.h"

#include "app/dialogs.h"
#include "app/resources.h"
#include "app/texts.h"

namespace qvk {

int run_keygen(int (*self_test)()) {
  if (!self_test()) {
    ui::backend().message_box(nullptr, texts::rsa_alive_failed, texts::caption, ui::MB_ICONERROR);
    return 0;
  }
  ui::backend().dialog_box(main_dialog_template(), nullptr, main_dialog_proc);
  return 0;
}

}  // namespace qvk
