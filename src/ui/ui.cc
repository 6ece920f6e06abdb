// SPDX-License-Identifier: BSD-2-Clause
#include "ui/ui.h"

#include <cstdio>
#include <cstdlib>

namespace qvk::ui {
namespace {
Backend* current = nullptr;
}

void set_backend(Backend* b) { current = b; }

Backend& backend() {
  // Aborts at once when no backend is set, so the reference returned is never null and callers
  // need no check.
  if (current == nullptr) {
    std::fputs("qv-keygen: no user interface backend installed\n", stderr);
    std::abort();
  }
  return *current;
}

}  // namespace qvk::ui
