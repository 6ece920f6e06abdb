// SPDX-License-Identifier: BSD-2-Clause
#include "fuzz/support.h"

#include <clocale>

#include "platform/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A fatal report ends the process with status 1, which libFuzzer takes for a clean
  // exit; aborting instead makes every input that reaches log_fatal a crash.
  qvk::log_add_cleanup([](void*) { std::abort(); }, nullptr);
  // The program runs in the user's locale (Qt sets it at start-up), where wcstol and its
  // kin see more than ASCII as blanks; so do the targets.
  std::setlocale(LC_ALL, "C.UTF-8");
  return 0;
}
