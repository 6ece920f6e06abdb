// SPDX-License-Identifier: BSD-2-Clause
#include "dialog/arguments.h"
#include "app/entry.h"
#include "platform/clean_environment.h"
#include "platform/process.h"
#include "platform/runtime_folder.h"
#include "ui/qt/qt_backend.h"

int main(int argc, char** argv) {
  qvk::restart_in_clean_environment(argv);
  if (int status = qvk::dialog_before_window(argc, argv, QVK_VERSION); status != qvk::dialog_go_on) return status;
  qvk::protect_process();
  // While no thread runs: it starts a child.
  qvk::make_private_runtime_folder();
  // Before the toolkit: its key generation runs while Qt loads its platform and fonts.
  qvk::SelfTest self_test;
  std::unique_ptr<qvk::ui::Backend> backend = qvk::ui::make_qt_backend(argc, argv);
  qvk::ui::set_backend(backend.get());
  int result = qvk::run_keygen(self_test);
  qvk::ui::set_backend(nullptr);
  return result;
}
