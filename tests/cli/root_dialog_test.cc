// SPDX-License-Identifier: BSD-2-Clause
// Root's dialog started from a user's session (su keeps XDG_CONFIG_HOME and QT_PLUGIN_PATH,
// sudo -E keeps HOME): as strace shows, it opens nothing in the user's folders and loads
// none of the user's plugins. The same start by the user opens them all, which shows that
// the trace sees them.
#include "root_dialog.h"

namespace qvk {
namespace {

using RootDialog = RootDialogTest;

TEST_F(RootDialog, OpensNothingOfTheUsersFoldersThatTheUsersOwnStartOpens) {
  DialogRun user = start({.as_user = true, .env = hostile()});
  ASSERT_TRUE(user.opened) << "the user's dialog did not open its main dialog";
  EXPECT_NE(lines_naming(user.environment, user_ / "qt"), "") << user.environment;
  // The probe: started by the user, the dialog reads and loads all of it.
  EXPECT_NE(lines_naming(user.trace, plugin_).find("openat("), std::string::npos) << "the user's plugin was not opened";
  EXPECT_NE(lines_naming(user.trace, fonts_).find("openat("), std::string::npos) << "the user's fonts.conf was not read";
  EXPECT_NE(lines_naming(user.trace, user_ / ".config" / "Quorvane").find("mkdir("), std::string::npos);

  DialogRun root = start({.env = hostile()});
  if (!root.set_up) GTEST_SKIP() << "no mount namespace of its own for root's run (unshare, mount)";
  ASSERT_TRUE(root.opened) << "root's dialog did not open its main dialog";
  EXPECT_EQ(lines_naming(root.trace, user_), "") << "root's dialog reached into the user's folders";
  // Nor can it later: what it runs in names no folder of the user's.
  EXPECT_EQ(root.environment, "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus\nHOME=" + root_home_ +
                                  "\nQT_QPA_PLATFORM=offscreen\nXDG_RUNTIME_DIR=/run/user/0\n");
  // It ran as far: started again in its clean environment, the system's plugin and fonts.conf.
  EXPECT_NE(root.trace.find("execve(\"/proc/self/exe\""), std::string::npos);
  EXPECT_NE(root.trace.find("platforms/libqoffscreen.so\", O_RDONLY"), std::string::npos);
  EXPECT_NE(root.trace.find("\"/etc/fonts/fonts.conf\", O_RDONLY"), std::string::npos);
  EXPECT_NE(root.trace.find("mkdir(\"" + root_home_ + "/.config/Quorvane\""), std::string::npos);
}

}  // namespace
}  // namespace qvk
