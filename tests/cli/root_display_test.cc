// SPDX-License-Identifier: BSD-2-Clause
// What of a user's session root's dialog keeps to reach the display: the platform only by a bare
// name (its options would reach the plugin). Every run is bounded: a dialog that has not opened
// its main dialog in time counts as hanging.
#include <sys/stat.h>

#include <regex>

#include "root_dialog.h"

namespace qvk {
namespace {

constexpr std::chrono::seconds patience{30};

class RootDisplay : public RootDialogTest {
 protected:
  static void SetUpTestSuite() { x_ = new XServer; }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }

  static std::string display() { return x_->display(); }
  static void owned(const fs::path& p, uid_t uid) { ASSERT_EQ(lchown(p.c_str(), uid, uid), 0); }

  inline static XServer* x_ = nullptr;
};

// Options of a platform plugin: vnc's port listens for anyone, linuxfb's fb opens any file for
// writing, offscreen's configfile reads a FIFO (for good) or /dev/zero (until memory ends).
TEST_F(RootDisplay, APlatformIsKeptOnlyByItsBareName) {
  const std::string shown = display();
  if (shown.empty()) GTEST_SKIP() << "no X server (" << xvfb_program << ", package xvfb)";
  const fs::path root_file = dir_ / "root-only", fifo = user_ / "fifo";
  write_file(root_file, "root's\n");
  ASSERT_EQ(chmod(root_file.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  owned(fifo, nobody);
  const struct {
    std::string value;
    bool kept;
    const char* plugin;  // the one Qt loads
  } cases[] = {
      {"vnc:port=5966", false, "libqxcb.so"},
      {"linuxfb:fb=" + root_file.string(), false, "libqxcb.so"},
      {"offscreen:configfile=" + fifo.string(), false, "libqxcb.so"},
      {"offscreen:configfile=/dev/zero", false, "libqxcb.so"},
      {"eglfs", false, "libqxcb.so"},
      {"offscreen", true, "libqoffscreen.so"},
      {"xcb", true, "libqxcb.so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    DialogRun run = start({.env = hostile_with({"QT_QPA_PLATFORM=" + c.value, "DISPLAY=" + shown}), .patience = patience});
    if (!run.set_up) GTEST_SKIP() << "no mount namespace of its own for root's run (unshare, mount)";
    EXPECT_TRUE(run.opened) << (run.ended ? "it ended" : "it hung") << " before its main dialog\n" << run.err;
    EXPECT_EQ(run.environment.find("QT_QPA_PLATFORM=" + c.value + "\n") != std::string::npos, c.kept)
        << run.environment;
    EXPECT_NE(run.trace.find(std::string("/platforms/") + c.plugin + "\", O_RDONLY"), std::string::npos);
    EXPECT_EQ(run.trace.find("listen("), std::string::npos) << "a port or socket listened on";
    EXPECT_EQ(lines_naming(run.trace, root_file), "");
    EXPECT_EQ(lines_naming(run.trace, user_), "");
    EXPECT_EQ(lines_naming(run.trace, "/dev/zero"), "");
  }
}

}  // namespace
}  // namespace qvk
