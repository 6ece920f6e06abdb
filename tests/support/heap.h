// SPDX-License-Identifier: BSD-2-Clause
// Bytes the process holds from malloc, under the sanitizers' allocator or glibc's.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// The runtime's own call; GCC ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace qvk::test {

inline std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;  // from the heap, and mapped for large blocks
#endif
}

}  // namespace qvk::test
