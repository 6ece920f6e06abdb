// SPDX-License-Identifier: BSD-2-Clause
// The environment root's dialog starts its toolkit in. Qt, fontconfig, their plugins and the
// accessibility bridge take paths and programs from the environment, and su or sudo -E leave
// root with the user's: only what reaches the display and speaks the user's language is kept.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qvk {

// What of root's own session the system has.
struct RootSession {
  std::string home;            // root's home in the user database; empty when it names none
  bool runtime_folder = false;  // /run/user/0 is a folder of root's that only root may write
  bool session_bus = false;     // /run/user/0/bus is a socket of root's
  std::string display_key;      // XAUTHORITY as display_key_for_root gives it; empty for none
};

// The environment (NAME=value entries) that root's dialog runs in, sorted by name:
// - kept by name: DISPLAY, WAYLAND_DISPLAY, TERM, XDG_SESSION_TYPE (the kind of display), LANG
//   and LC_* (unless the value holds a '/', which glibc would take as the folder to read a
//   locale from);
// - XAUTHORITY as root.display_key, only that;
// - QT_QPA_PLATFORM only as a bare xcb, wayland, wayland-egl or offscreen, without options;
//   Qt picks the platform from the display otherwise;
// - WAYLAND_DISPLAY relative to the user's XDG_RUNTIME_DIR made absolute, since that folder is
//   not kept; XDG_RUNTIME_DIR is root's own folder when it has one;
// - HOME from the user database; DBUS_SESSION_BUS_ADDRESS root's own bus, else "disabled:";
// - nothing else. Cleaning a clean environment gives it back unchanged.
std::vector<std::string> clean_environment(const std::vector<std::string>& environment, const RootSession& root);

// root's session as the system has it now, with the display key the environment names.
RootSession root_session();

// The user who started root's run: the real user of this process or else of its nearest
// ancestor whose real user is not root (su and sudo keep the real user of who ran them);
// static_cast<uid_t>(-1) where every one is root's or /proc tells nothing.
uid_t invoking_user();

// The XAUTHORITY that root's dialog may keep, from the value given: only a regular file of root's
// or of invoker, looked at without following a link or opening it (a FIFO would block the
// toolkit's open). Named as "/proc/self/fd/N", a handle on that very file (kept through the
// restart), so that what is put at the path later is not what the toolkit reads; a value of
// that form is checked by its handle. Empty where it is dropped, and without /proc.
std::string display_key_for_root(const char* value, uid_t invoker);

// As root (the effective user), starts the program again, with the same arguments, in
// clean_environment when its environment is not that already; returns at once otherwise.
// Called first in main, before any library has read the environment. Should the program
// not start again (no /proc), the environment is replaced in this process instead.
void restart_in_clean_environment(char** argv);

}  // namespace qvk
