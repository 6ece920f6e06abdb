// SPDX-License-Identifier: BSD-2-Clause
// The main of every test program but the Qt ones (tests/ui/main.cc): its tests run in a home
// of their own.
#include <gtest/gtest.h>

#include "support/own_home.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  qvk::test::OwnHome home;
  return RUN_ALL_TESTS();
}
