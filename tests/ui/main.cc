// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <cstdlib>

#include "ui/qt/qt_backend.h"

int main(int argc, char** argv) {
  // Before the application object exists: ctest also runs this binary to list the tests.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  testing::InitGoogleTest(&argc, argv);
  auto backend = qvk::ui::make_qt_backend(argc, argv);
  qvk::ui::set_backend(backend.get());
  int status = RUN_ALL_TESTS();
  qvk::ui::set_backend(nullptr);
  return status;
}
