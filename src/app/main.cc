/*
 * Installs a Qt backend for the dialogs, runs them, and withdraws it before it is destroyed.
 */
#include "app/entry.h"
#include "ui/qt/qt_backend.h"

int main(int argc, char** argv) {
  std::unique_ptr<qvk::ui::Backend> backend = qvk::ui::make_qt_backend(argc, argv);
  qvk::ui::set_backend(backend.get());
  int result = qvk::run_keygen();
  qvk::ui::set_backend(nullptr);
  return result;
}
