// SPDX-License-Identifier: BSD-2-Clause
// What of a user's session root's dialog keeps to reach the display: the platform only by a bare
// name (its options would reach the plugin), the display's key only where it is a file of the
// user's who ran su or of root's, and a runtime folder of its own where root has none. Every
// run is bounded: a dialog that has not opened its main dialog in time counts as hanging.
#include <sys/stat.h>

#include <regex>

#include "root_dialog.h"

namespace qvk {
namespace {

constexpr uid_t member = 65533;  // another user than the one who ran su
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

  // The lines of a trace that open path for reading or writing (not an O_PATH look at it).
  static std::string opens_of(const std::string& trace, const fs::path& path) {
    std::istringstream in(lines_naming(trace, path));
    std::string found;
    for (std::string line; std::getline(in, line);)
      if (line.find("open") != std::string::npos && line.find("O_PATH") == std::string::npos) found += line + "\n";
    return found;
  }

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

// The display's key may be whatever the user names: a FIFO blocked root's dialog in its open,
// another user's file would hand that user's key to the display. It is looked at without being
// opened or followed, and kept as a handle on the file looked at.
TEST_F(RootDisplay, TheDisplaysKeyIsKeptOnlyAsAFileOfTheUserWhoRanSuOrOfRoot) {
  const std::string shown = display();
  if (shown.empty()) GTEST_SKIP() << "no X server (" << xvfb_program << ", package xvfb)";
  const fs::path fifo = user_ / "fifo", own = user_ / "Xauthority", link = user_ / "link", members = dir_ / "members",
                 roots = dir_ / "roots";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  owned(fifo, nobody);
  for (const auto& [file, uid] : {std::pair{own, nobody}, std::pair{members, member}, std::pair{roots, uid_t{0}}}) {
    write_file(file, "");
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    owned(file, uid);
  }
  fs::create_symlink(own, link);
  owned(link, nobody);
  const struct {
    const char* name;
    fs::path value;
    bool started_by_user;
    bool kept;
  } cases[] = {
      {"the user's FIFO", fifo, true, false},
      {"the user's link to the user's own file", link, true, false},
      {"another user's file", members, true, false},
      {"the user's file, started by root itself", own, false, false},
      {"the user's own file", own, true, true},
      {"root's own file", roots, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialogRun run = start({.env = hostile_with({"XAUTHORITY=" + c.value.string(), "DISPLAY=" + shown, "QT_QPA_PLATFORM"}),
                           .started_by_user = c.started_by_user,
                           .patience = patience});
    if (!run.set_up) GTEST_SKIP() << "no mount namespace of its own for root's run (unshare, mount)";
    EXPECT_TRUE(run.opened) << (run.ended ? "it ended" : "it hung") << " before its main dialog\n" << run.err;
    // Only the first start looks at the path; the toolkit opens the handle it took.
    EXPECT_EQ(opens_of(run.trace, c.value), "");
    std::smatch handle;
    bool named = std::regex_search(run.environment, handle, std::regex("(^|\n)XAUTHORITY=(/proc/self/fd/[0-9]+)\n"));
    EXPECT_EQ(named, c.kept) << run.environment;
    if (named) {
      EXPECT_NE(run.trace.find("(AT_FDCWD, \"" + handle[2].str() + "\", O_RDONLY"), std::string::npos);
    }
    EXPECT_EQ(run.environment.find("XAUTHORITY=" + c.value.string()), std::string::npos);
  }
}

// Without /run/user/0 (su where root never logged in), Qt would say so on standard error and
// make /tmp/runtime-root to leave it there.
TEST_F(RootDisplay, WithoutARuntimeFolderRootsDialogMakesItsOwnAndRemovesIt) {
  DialogRun run = start({.env = hostile(), .root_runtime = false, .patience = patience});
  if (!run.set_up) GTEST_SKIP() << "no mount namespace of its own for root's run (unshare, mount)";
  EXPECT_TRUE(run.opened) << (run.ended ? "it ended" : "it hung") << " before its main dialog\n" << run.err;
  EXPECT_EQ(run.err, "");
  std::smatch made;
  ASSERT_TRUE(std::regex_search(run.trace, made, std::regex("mkdir\\(\"(/tmp/qv-keygen-runtime-[^\"]+)\", 0700\\) = 0")))
      << run.trace;
  // Qt took it as the runtime folder.
  EXPECT_NE(run.trace.find("\"" + made[1].str() + "/"), std::string::npos);
  EXPECT_EQ(run.trace.find("runtime-root"), std::string::npos);
  // strace ended once every process it traced had: the folder went with the dialog.
  EXPECT_FALSE(fs::exists(fs::symlink_status(made[1].str()))) << made[1];
}

}  // namespace
}  // namespace qvk
