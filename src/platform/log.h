// SPDX-License-Identifier: BSD-2-Clause
// Reports of the key library to the report window, and the fatal exit.
#pragma once

#include <cstdint>

namespace qvk {

inline constexpr std::uint32_t MB_ICONERROR = 16;
inline constexpr std::uint32_t MB_ICONINFORMATION = 64;

inline constexpr std::uint32_t WM_USER = 0x400;
inline constexpr std::uint32_t WM_REPORT = WM_USER + 105;       // wparam: const ReportRecord*
inline constexpr std::uint32_t WM_END_OF_WORK = WM_USER + 102;  // posted after a fatal report

struct ReportRecord {
  const char16_t* caption;
  const char16_t* text;
  std::uint32_t style;
};

using ReportWindow = void*;

// How a report reaches the report window; the front end installs its toolkit's.
struct ReportChannel {
  std::intptr_t (*send)(ReportWindow, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);
  void (*post)(ReportWindow, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);
};

void log_set_report_window(ReportWindow window);
ReportWindow log_report_window();
void log_set_report_channel(ReportChannel channel);

// What a fatal report's line on stderr begins with (a program's "name: "); a static text.
void log_set_stderr_prefix(const char* prefix);

// 8-bit formats whose %s arguments are UTF-16 text (const char16_t*).
[[noreturn]] void log_fatal(const char* format, ...);
void log_error(const char* format, ...);
void log_debug(const char* format, ...);
void show_message(const char16_t* format, ...);

void log_add_cleanup(void (*proc)(void*), void* context);
[[noreturn]] void log_run_cleanups();

}  // namespace qvk
