// SPDX-License-Identifier: BSD-2-Clause
// The environment root's dialog starts its toolkit in: what a user's environment keeps there.
#include "platform/clean_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvk {
namespace {

using Env = std::vector<std::string>;

const RootSession bare{"/root", false, false, ""};
const RootSession with_bus{"/root", true, true, ""};

TEST(CleanEnvironment, KeepsTheDisplayAndTheLanguageOnly) {
  const struct {
    const char* name;
    Env given;
    RootSession root;
    Env expected;
  } cases[] = {
      {"a su session: the user's folders, plugins and bus go",
       {"HOME=/home/u", "XDG_CONFIG_HOME=/home/u/.config", "XDG_DATA_DIRS=/home/u/share", "QT_PLUGIN_PATH=/home/u/qt",
        "QT_QPA_PLATFORMTHEME=gtk3", "FONTCONFIG_FILE=/home/u/fonts.conf", "FONTCONFIG_PATH=/home/u",
        "XCURSOR_PATH=/home/u/c", "GTK_MODULES=gail", "GIO_EXTRA_MODULES=/home/u/gio", "GSETTINGS_BACKEND=x",
        "AT_SPI_BUS_ADDRESS=unix:path=/home/u/a11y", "DBUS_SESSION_BUS_ADDRESS=unixexec:path=/home/u/evil",
        "LD_LIBRARY_PATH=/home/u/lib", "PATH=/home/u/bin:/usr/bin", "DISPLAY=:0", "XAUTHORITY=/home/u/.Xauthority",
        "LANG=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8", "TERM=xterm-256color", "USER=u"},
       bare,
       {"DBUS_SESSION_BUS_ADDRESS=disabled:", "DISPLAY=:0", "HOME=/root", "LANG=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8",
        "TERM=xterm-256color"}},
      {"the display's key as the session found it fit, never as the user named it",
       {"XAUTHORITY=/home/u/fifo", "DISPLAY=:0"},
       RootSession{"/root", false, false, "/proc/self/fd/7"},
       {"DBUS_SESSION_BUS_ADDRESS=disabled:", "DISPLAY=:0", "HOME=/root", "XAUTHORITY=/proc/self/fd/7"}},
      {"root's own bus and runtime folder where it has them",
       {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "XDG_RUNTIME_DIR=/run/user/1000", "DISPLAY=:1"},
       with_bus,
       {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus", "DISPLAY=:1", "HOME=/root",
        "XDG_RUNTIME_DIR=/run/user/0"}},
      {"a Wayland display in the user's runtime folder, named by its path",
       {"WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=/run/user/1000", "XDG_SESSION_TYPE=wayland",
        "XDG_CURRENT_DESKTOP=KDE", "QT_QPA_PLATFORM=wayland"},
       bare,
       {"DBUS_SESSION_BUS_ADDRESS=disabled:", "HOME=/root", "QT_QPA_PLATFORM=wayland",
        "WAYLAND_DISPLAY=/run/user/1000/wayland-0", "XDG_SESSION_TYPE=wayland"}},
      {"a Wayland display given by its path, or without a runtime folder, stays",
       {"WAYLAND_DISPLAY=/run/user/1000/wayland-1"},
       bare,
       {"DBUS_SESSION_BUS_ADDRESS=disabled:", "HOME=/root", "WAYLAND_DISPLAY=/run/user/1000/wayland-1"}},
      {"a relative runtime folder does not make the display's path",
       {"WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=run"},
       bare,
       {"DBUS_SESSION_BUS_ADDRESS=disabled:", "HOME=/root", "WAYLAND_DISPLAY=wayland-0"}},
      {"a locale named by a path, which glibc would read from there, goes",
       {"LANG=/home/u/locale", "LC_ALL=C.UTF-8", "LC_CTYPE=../../home/u/x", "LOCPATH=/home/u/locales"},
       bare,
       {"DBUS_SESSION_BUS_ADDRESS=disabled:", "HOME=/root", "LC_ALL=C.UTF-8"}},
      {"the first of a name counts, as getenv takes it; entries without a name go",
       {"DISPLAY=:0", "DISPLAY=:9", "=x", "junk", "QT_QPA_PLATFORM=offscreen"},
       bare,
       {"DBUS_SESSION_BUS_ADDRESS=disabled:", "DISPLAY=:0", "HOME=/root", "QT_QPA_PLATFORM=offscreen"}},
      {"no home in the user database: none at all rather than the user's",
       {"HOME=/home/u"},
       RootSession{"", false, false, ""},
       {"DBUS_SESSION_BUS_ADDRESS=disabled:"}},
      {"names that merely begin like kept ones go",
       {"DISPLAYS=x", "LANGUAGE_X=y", "TERMINFO=/home/u/terminfo", "LANGUAGE=de"},
       bare,
       {"DBUS_SESSION_BUS_ADDRESS=disabled:", "HOME=/root"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env clean = clean_environment(c.given, c.root);
    EXPECT_EQ(clean, c.expected);
    // Cleaning again changes nothing: the restarted program does not start once more.
    EXPECT_EQ(clean_environment(clean, c.root), clean);
  }
}

// Options after the name reach the plugin: a port to listen on, a file to open as the screen,
// a configuration file to read.
TEST(CleanEnvironment, KeepsThePlatformOnlyAsABareNameOfADesktopOne) {
  const struct {
    const char* value;
    bool kept;
  } cases[] = {
      {"xcb", true},
      {"wayland", true},
      {"wayland-egl", true},
      {"offscreen", true},
      {"vnc:port=5966", false},
      {"vnc", false},
      {"linuxfb:fb=/root/secret", false},
      {"linuxfb", false},
      {"eglfs", false},
      {"minimal", false},
      {"offscreen:configfile=/dev/zero", false},
      {"offscreen:", false},
      {"xcb:", false},
      {"wayland;xcb", false},
      {"XCB", false},
      {" xcb", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Env clean = clean_environment({std::string("QT_QPA_PLATFORM=") + c.value, "QT_QPA_PLATFORM_PLUGIN_PATH=/home/u/qt"}, bare);
    Env expected{"DBUS_SESSION_BUS_ADDRESS=disabled:", "HOME=/root"};
    if (c.kept) expected.push_back(std::string("QT_QPA_PLATFORM=") + c.value);
    EXPECT_EQ(clean, expected);
  }
}

}  // namespace
}  // namespace qvk
