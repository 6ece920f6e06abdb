// SPDX-License-Identifier: BSD-2-Clause
// What a process holding secrets does for itself before it starts.
#pragma once

#include <cstddef>

namespace qvk {

// OpenSSL's secure heap: memory locked against swapping and left out of core files.
inline constexpr std::size_t secure_heap_size = 64 * 1024;  // within any default lock limit

// Called first by both programs. Makes the process non-dumpable (no core file, and neither
// ptrace nor /proc/PID/mem for other processes of the same user), sets RLIMIT_CORE to 0
// and sets up the secure heap. False when the secure heap could not be locked (a lock limit
// too low) or had at all: the program still runs, its secrets then in memory that may be
// swapped out, wiped on release all the same. Later calls give the first one's answer.
bool protect_process();

}  // namespace qvk
