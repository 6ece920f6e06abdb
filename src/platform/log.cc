// SPDX-License-Identifier: BSD-2-Clause
#include "platform/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/text.h"
#include "platform/xmalloc.h"

namespace qvk {
namespace {

// Formats reports as UTF-16 and hands them to a window through function pointers set at run time;
// with no window or no send function they are dropped. A fatal report also goes to stderr, then
// runs the registered cleanups and ends the process. The window, the channel, the cleanup list and
// one report buffer are globals used without a lock.
struct Cleanup {
  Cleanup* next;
  void (*proc)(void*);
  void* context;
};

ReportWindow report_window = nullptr;
ReportChannel channel{};
char16_t report_buffer[1024];
Cleanup* cleanups = nullptr;
bool cleaning_up = false;
const char* stderr_prefix = "";

// Only a fatal report is written to stderr: it ends the program, and a user who started
// the tool from a terminal sees why. The others the main dialog leaves unshown, as it must.
void echo_to_stderr(const ReportRecord& record) {
  std::string line = stderr_prefix + wide_to_utf8(record.caption) + ": " + wide_to_utf8(record.text) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void deliver(const ReportRecord& record) {
  if (report_window != nullptr && channel.send != nullptr) {
    // The record lives on the caller's stack, as does the text from show_message, so the receiver
    // must be done with both when send returns.
    channel.send(report_window, WM_REPORT, reinterpret_cast<std::uintptr_t>(&record), 0);
  }
}

ReportRecord compose(const char16_t* caption, const char* format, std::va_list args) {
  std::u16string wide_format = ansi_to_wide(format);
  u16_vformat(report_buffer, 1024, wide_format.c_str(), args);
  // The text points into the shared buffer and holds only until the next error or fatal report.
  return ReportRecord{caption, report_buffer, MB_ICONERROR};
}

[[noreturn]] void end_of_work() {
  if (report_window != nullptr && channel.post != nullptr) channel.post(report_window, WM_END_OF_WORK, 0, 0);
  // _Exit need not flush open streams and runs no destructors or atexit handlers, so buffered
  // output is written out here.
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

void log_set_stderr_prefix(const char* prefix) { stderr_prefix = prefix; }

void log_set_report_window(ReportWindow window) { report_window = window; }
ReportWindow log_report_window() { return report_window; }
void log_set_report_channel(ReportChannel c) { channel = c; }

void log_fatal(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  ReportRecord record = compose(u"Quorvane:FATAL ERROR", format, args);
  va_end(args);
  echo_to_stderr(record);
  deliver(record);
  log_run_cleanups();
}

void log_error(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  ReportRecord record = compose(u"Quorvane:ERROR", format, args);
  va_end(args);
  deliver(record);
}

void log_debug(const char*, ...) {}

void show_message(const char16_t* format, ...) {
  char16_t text[1024];
  std::va_list args;
  va_start(args, format);
  u16_vformat(text, 1024, format, args);
  va_end(args);
  deliver(ReportRecord{u"Quorvane:Message", text, MB_ICONINFORMATION});
}

void log_add_cleanup(void (*proc)(void*), void* context) {
  auto* entry = static_cast<Cleanup*>(xmalloc(sizeof(Cleanup)));
  *entry = Cleanup{cleanups, proc, context};
  // New entries go to the head, so the cleanup added last runs first.
  cleanups = entry;
}

void log_run_cleanups() {
  // A cleanup that itself reports a fatal error comes back here: the remaining cleanups are
  // skipped and the process ends instead of looping.
  if (cleaning_up) end_of_work();
  cleaning_up = true;
  // An entry added by a running cleanup lands at the head, behind this walk, and is not run.
  for (Cleanup* entry = cleanups; entry != nullptr;) {
    Cleanup* next = entry->next;
    log_debug("Calling cleanup 0x%lx(0x%lx)", reinterpret_cast<unsigned long>(entry->proc),
              reinterpret_cast<unsigned long>(entry->context));
    entry->proc(entry->context);
    entry = next;
  }
  end_of_work();
}

}  // namespace qvk
