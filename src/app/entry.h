// The program's entry, once a toolkit backend is installed.
#pragma once

#include "keylib/rsa.h"

namespace qvk {

// The self-test, then the main dialog until Exit. Always 0.
int run_keygen(int (*self_test)() = rsa_alive);

}  // namespace qvk
