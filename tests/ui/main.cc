// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/own_home.h"
#include "ui/qt/qt_backend.h"

int main(int argc, char** argv) {
  // Before the application object exists: ctest also runs this binary to list the tests.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  testing::InitGoogleTest(&argc, argv);
  // Also while ctest lists the tests: Qt makes its runtime folder as it starts.
  qvk::test::OwnHome home;
  auto backend = qvk::ui::make_qt_backend(argc, argv);
  qvk::ui::set_backend(backend.get());
  int status = RUN_ALL_TESTS();
  qvk::ui::set_backend(nullptr);
  return status;
}
