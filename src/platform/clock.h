// SPDX-License-Identifier: BSD-2-Clause
// The UTC wall clock, broken down as the randomness and file code read it.
#pragma once

namespace qvk {

struct SystemTime {
  int year, month, day, hour, minute, second, milliseconds;
};

SystemTime system_time_utc();

// Tests fix the clock; null restores the real one.
void clock_set_source(SystemTime (*source)());

}  // namespace qvk
