// SPDX-License-Identifier: BSD-2-Clause
// Shows one of the front end's windows for a look by eye (not a test):
//   qt_preview main|prompt|question|open [seconds]
// With seconds, the window ends by itself after that time.
#include <QTimer>
#include <QWidget>
#include <QApplication>
#include <cstdlib>
#include <cstring>

#include "app/resources.h"
#include "ui/qt/qt_backend.h"

namespace {

using namespace qvk;

std::intptr_t main_proc(ui::WindowHandle dialog, std::uint32_t message, std::uintptr_t wparam, std::intptr_t) {
  auto& b = ui::backend();
  if (message == ui::WM_INITDIALOG) {
    b.set_check(dialog, IDC_GENERATE, true);
    b.set_item_text(dialog, IDC_IDENTITY, u"/home/user/.quorvane/identity");
    b.set_small_icon(dialog, IDI_KEYGEN);
    return 1;
  }
  if (message == ui::WM_COMMAND && (wparam & 0xFFFF) == ui::IDCANCEL) b.end_dialog(dialog, 0);
  if (message == ui::WM_COMMAND && (wparam & 0xFFFF) == ui::IDOK)
    b.message_box(dialog, u"Please specify \"Identity file\".", u"QV-keygen", ui::MB_ICONWARNING);
  return message == ui::WM_COMMAND;
}

std::intptr_t prompt_proc(ui::WindowHandle dialog, std::uint32_t message, std::uintptr_t wparam, std::intptr_t) {
  auto& b = ui::backend();
  if (message == ui::WM_INITDIALOG) {
    b.set_caption(dialog, u"QV-keygen: Generating new key");
    b.set_item_text(dialog, IDC_PROMPT_TEXT, u"Passphrase\n(empty for no passphrase):");
    b.set_password_char(dialog, IDC_PROMPT_INPUT, u'*');
    return 1;
  }
  if (message == ui::WM_COMMAND && ((wparam & 0xFFFF) == ui::IDOK || (wparam & 0xFFFF) == ui::IDCANCEL))
    b.end_dialog(dialog, static_cast<std::intptr_t>(wparam & 0xFFFF));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto backend = ui::make_qt_backend(argc, argv);
  ui::set_backend(backend.get());
  const char* what = argc > 1 ? argv[1] : "main";
  if (argc > 2) {
    // Closes whatever modal window is up, the way its user would.
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [] {
      if (QWidget* w = QApplication::activeModalWidget()) w->close();
    });
    timer->start(std::atoi(argv[2]) * 1000);
  }
  if (std::strcmp(what, "prompt") == 0) {
    backend->dialog_box(prompt_dialog_template(), nullptr, prompt_proc);
  } else if (std::strcmp(what, "question") == 0) {
    backend->message_box(nullptr, u"/home/user/identity already exists.\nOverwrite?", u"QV-keygen",
                         ui::MB_ICONQUESTION | ui::MB_YESNO);
  } else if (std::strcmp(what, "open") == 0) {
    char16_t path[260] = {};
    backend->open_file({nullptr, u"Open: Config File", u"All Files", u"*", u"/tmp", path, 260});
  } else {
    backend->dialog_box(main_dialog_template(), nullptr, main_proc);
  }
  ui::set_backend(nullptr);
  return 0;
}
