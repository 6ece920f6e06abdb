// SPDX-License-Identifier: BSD-2-Clause
#include "platform/clock.h"

#include <ctime>

namespace qvk {
namespace {

// Gives UTC time as calendar fields, from the system's real-time clock unless a replacement source
// is installed.
SystemTime (*clock_source)() = nullptr;

SystemTime real_time() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  gmtime_r(&now.tv_sec, &parts);
  // tm counts years from 1900 and months from 0; nanoseconds are cut, not rounded, so 1999999
  // gives 1 millisecond.
  return SystemTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                    parts.tm_min,         parts.tm_sec,      static_cast<int>(now.tv_nsec / 1000000)};
}

}  // namespace

SystemTime system_time_utc() { return clock_source ? clock_source() : real_time(); }

void clock_set_source(SystemTime (*source)()) { clock_source = source; }

}  // namespace qvk
