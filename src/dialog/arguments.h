// SPDX-License-Identifier: BSD-2-Clause
// What the dialog program does before its toolkit starts: --help and --version, usage errors,
// and a start without a display, which the toolkit would end with an abort.
#pragma once

namespace qvk {

inline constexpr int dialog_go_on = -1;

// dialog_go_on when the window may open; otherwise the exit status, with what was asked or
// what is wrong written to standard output or standard error. version is the program's.
int dialog_before_window(int argc, char** argv, const char* version);

}  // namespace qvk
