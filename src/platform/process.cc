// SPDX-License-Identifier: BSD-2-Clause
#include "platform/process.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <openssl/crypto.h>

namespace qvk {

bool protect_process() {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  // 1: locked. 2: set up but not locked (the lock limit), still left out of core files and
  // used all the same. 0: none; every secret then goes to ordinary memory.
  static const int heap = CRYPTO_secure_malloc_init(secure_heap_size, 16);
  return heap == 1;
}

}  // namespace qvk
