// SPDX-License-Identifier: BSD-2-Clause
// The environment root's dialog starts its toolkit in. Qt, fontconfig, their plugins and the
// accessibility bridge take paths and programs from the environment, and su or sudo -E leave
// root with the user's: only what reaches the display and speaks the user's language is kept.
#pragma once

#include <string>
#include <vector>

namespace qvk {

// What of root's own session the system has.
struct RootSession {
  std::string home;            // root's home in the user database; empty when it names none
  bool runtime_folder = false;  // /run/user/0 is a folder of root's that only root may write
  bool session_bus = false;     // /run/user/0/bus is a socket of root's
};

// The environment (NAME=value entries) that root's dialog runs in, sorted by name:
// - kept by name: DISPLAY, WAYLAND_DISPLAY, XAUTHORITY, TERM, XDG_SESSION_TYPE (the kind of
//   display), LANG and LC_* (unless the value holds a '/', which glibc would take as the folder
//   to read a locale from);
// - QT_QPA_PLATFORM only as a bare xcb, wayland, wayland-egl or offscreen, without options;
//   Qt picks the platform from the display otherwise;
// - WAYLAND_DISPLAY relative to the user's XDG_RUNTIME_DIR made absolute, since that folder is
//   not kept; XDG_RUNTIME_DIR is root's own folder when it has one;
// - HOME from the user database; DBUS_SESSION_BUS_ADDRESS root's own bus, else "disabled:";
// - nothing else. Cleaning a clean environment gives it back unchanged.
std::vector<std::string> clean_environment(const std::vector<std::string>& environment, const RootSession& root);

// root's session as the system has it now.
RootSession root_session();

// As root (the effective user), starts the program again, with the same arguments, in
// clean_environment when its environment is not that already; returns at once otherwise.
// Called first in main, before any library has read the environment. Should the program
// not start again (no /proc), the environment is replaced in this process instead.
void restart_in_clean_environment(char** argv);

}  // namespace qvk
