// SPDX-License-Identifier: BSD-2-Clause
// The dialog program started from a terminal: help, version and usage errors without a
// display, and a start without one told in a line instead of the toolkit's abort.
#include "cli_fixture.h"

namespace qvk {
namespace {

using Dialog = CliTest;

// Each case is one run of the dialog program with the display settings blanked, so only the
// arguments decide how it ends: 0 for help or version, 2 for a usage error, 1 when valid arguments
// leave nothing but a window to open.
TEST_F(Dialog, ArgumentsAndAMissingDisplayAreToldBeforeAnyWindow) {
  const std::string try_help = "qv-keygen: Try 'qv-keygen --help' for more information.";
  const std::string no_display =
      "qv-keygen: no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is set); "
      "qv-keygen-cli runs the same commands in a terminal.";
  // Blank values must count as unset, since the expected message says that neither variable is
  // set. QT_QPA_PLATFORM is blanked too, so that a platform named in the tester's own environment
  // does not change the start.
  const std::vector<std::string> without_display{"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out_starts, err;
  } cases[] = {
      {{"--help"}, 0, "Usage: qv-keygen [--help | --version]\n", ""},
      {{"-h"}, 0, "Usage: qv-keygen [--help | --version]\n", ""},
      {{"--vers"}, 0, "qv-keygen " QVK_VERSION "\nCopyright 2026 The QV-keygen developers\n", ""},
      {{"--bogus"}, 2, "", "qv-keygen: unknown option '--bogus'\n" + try_help + "\n"},
      {{"-platform", "xcb"}, 2, "", "qv-keygen: unknown option '-platform'\n" + try_help + "\n"},
      {{"identity"}, 2, "", "qv-keygen: unexpected argument 'identity'\n" + try_help + "\n"},
      {{"--", "x"}, 2, "", "qv-keygen: unexpected argument 'x'\n" + try_help + "\n"},
      {{"\x1b]0;PWNED\a"}, 2, "", "qv-keygen: unexpected argument '\\x1B]0;PWNED\\x07'\n" + try_help + "\n"},
      {{}, 1, "", no_display + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    test::ChildResult r = test::run_child(QVK_DIALOG_PROGRAM, c.args, "", {dir_, without_display});
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.out.starts_with(c.out_starts)) << r.out;
    // Every string starts with an empty one, so the prefix check above proves nothing for
    // failures; their output is compared whole.
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace qvk
