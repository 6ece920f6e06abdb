// SPDX-License-Identifier: BSD-2-Clause
// Root's dialog started from a user's session (su keeps XDG_CONFIG_HOME and QT_PLUGIN_PATH,
// sudo -E keeps HOME): as strace shows, it opens nothing in the user's folders and loads
// none of the user's plugins. The same start by the user opens them all, which shows that
// the trace sees them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/files.h"

namespace qvk {
namespace {

namespace fs = std::filesystem;

constexpr char strace_program[] = "/usr/bin/strace";

class RootDialog : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "root's dialog needs the tests to run as root";
    if (access(strace_program, X_OK) != 0) GTEST_SKIP() << "no " << strace_program << " (package strace)";
    const passwd* root = getpwuid(0);
    ASSERT_NE(root, nullptr);
    root_home_ = root->pw_dir;
    // The user's folders, as a user has them: theirs, and with what Qt and fontconfig take.
    for (const fs::path& folder : {user_, user_ / ".config", user_ / "run", user_ / "qt" / "platforms"}) {
      fs::create_directories(folder);
      ASSERT_EQ(chown(folder.c_str(), nobody, nobody), 0);
    }
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(user_ / "run", fs::perms::owner_all);
    // A platform plugin of the user's that Qt would take before the system's, of the same name.
    fs::copy_file(QVK_OFFSCREEN_PLUGIN, plugin_);
    write_file(fonts_, "<?xml version=\"1.0\"?>\n<fontconfig><dir>" + (user_ / "fonts").string() +
                           "</dir><cachedir>" + (user_ / "fontcache").string() + "</cachedir></fontconfig>\n");
    // A copy that the user may run, wherever the build tree is.
    fs::create_directory(dir_ / "bin");
    fs::copy_file(QVK_DIALOG_PROGRAM, program_);
  }

  std::vector<std::string> hostile() const {
    return {"HOME=" + user_.string(),
            "XDG_CONFIG_HOME=" + (user_ / ".config").string(),
            "XDG_RUNTIME_DIR=" + (user_ / "run").string(),
            "QT_PLUGIN_PATH=" + (user_ / "qt").string(),
            "FONTCONFIG_FILE=" + fonts_.string(),
            "QT_QPA_PLATFORM=offscreen",
            "PATH=/usr/bin:/bin"};
  }

  // What one start under strace gave: the trace and the environment the dialog ran in (one
  // entry a line); or, where the run could not be set up, why.
  struct Traced {
    std::string trace, environment, cannot;
  };

  // Starts the dialog under strace, as the user or as root, and ends it once its main dialog
  // is open (its settings file written). Root's run has a home and a runtime folder with a
  // session bus of its own (tmpfs in a mount namespace of its own), so that nothing stays
  // behind, and so that the settings file looked for is that run's and no other's: the parent
  // looks for it only once the child, its mounts made, has started strace.
  Traced trace(bool as_user) {
    fs::path log = dir_ / (as_user ? "user.trace" : "root.trace");
    std::vector<std::string> texts{strace_program, "-f", "-qq", "-e", "trace=file", "-o", log.string()};
    if (as_user) texts.insert(texts.end(), {"-u", "nobody"});
    texts.push_back(program_.string());
    std::vector<char*> argv;
    for (std::string& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = hostile();
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The child's word on its set-up: why it failed, or nothing once strace has started.
    int told[2];
    if (pipe2(told, O_CLOEXEC) != 0) return {{}, {}, std::string("pipe2: ") + std::strerror(errno)};
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      close(told[0]);
      auto cannot = [&](const char* step) {
        std::string why = std::string(step) + ": " + std::strerror(errno);
        (void)!write(told[1], why.data(), why.size());
        _exit(child_cannot_test);
      };
      if (!as_user) {
        if (unshare(CLONE_NEWNS) != 0) cannot("unshare(CLONE_NEWNS)");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) cannot("mount / private");
        if (mount("tmpfs", root_home_.c_str(), "tmpfs", 0, "mode=0700") != 0) cannot("mount a tmpfs on root's home");
        if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) cannot("mount a tmpfs on /run");
        if (mkdir("/run/user", 0755) != 0 || mkdir("/run/user/0", 0700) != 0) cannot("mkdir /run/user/0");
        if (!bind_socket("/run/user/0/bus")) cannot("bind /run/user/0/bus");
      }
      int quiet = open("/dev/null", O_RDWR);
      dup2(quiet, 0);
      dup2(quiet, 1);
      dup2(quiet, 2);
      if (chdir(dir_.c_str()) != 0) cannot("chdir");
      execve(argv[0], argv.data(), envp.data());
      cannot("execve strace");
    }
    // In the parent too, so that the group is there for kill whoever runs first.
    setpgid(pid, pid);
    close(told[1]);
    std::string cannot;
    char block[256];
    for (ssize_t got; (got = read(told[0], block, sizeof block)) != 0;) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      cannot.append(block, static_cast<std::size_t>(got));
    }
    close(told[0]);
    if (!cannot.empty()) {
      waitpid(pid, nullptr, 0);
      return {{}, {}, cannot};
    }
    // Root's settings file is seen in the child's own mounts.
    fs::path settings = as_user ? user_ / ".config" / "Quorvane" / "Quorvane.ini"
                                : fs::path("/proc") / std::to_string(pid) / "root" /
                                      fs::path(root_home_).relative_path() / ".config" / "Quorvane" / "Quorvane.ini";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    int status = 0;
    bool ended = false;
    while (!fs::exists(settings)) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Traced traced;
    traced.environment = environment_of_child(pid);
    // strace keeps fatal signals off itself while its program runs: the dialog ends, then it.
    if (!ended) end_group(pid);
    EXPECT_FALSE(ended) << (as_user ? "the user's" : "root's") << " dialog ended before its main dialog opened";
    traced.trace = read_file(log);
    return traced;
  }

  // Ends the process group of pid, and pid with it: asked first, then told after 10 seconds.
  static void end_group(pid_t pid) {
    kill(-pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid, nullptr, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The environment of the process that parent started (strace's program), sorted.
  static std::string environment_of_child(pid_t parent) {
    pid_t child = 0;
    // The one process whose parent it is (/proc/PID/task/PID/children needs a kernel option).
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::ifstream stat(e.path() / "stat");
      std::string line;
      if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
      std::istringstream fields(line.substr(line.rfind(')') + 1));
      std::string state;
      pid_t ppid = 0;
      if (fields >> state >> ppid && ppid == parent) child = std::atoi(e.path().filename().c_str());
    }
    if (child == 0) return "(no child found)";
    std::string block = read_file("/proc/" + std::to_string(child) + "/environ");
    std::vector<std::string> entries;
    for (std::size_t at = 0, end; at < block.size(); at = end + 1) {
      end = std::min(block.find('\0', at), block.size());
      entries.push_back(block.substr(at, end - at));
    }
    std::sort(entries.begin(), entries.end());
    std::string text;
    for (const std::string& e : entries) text += e + "\n";
    return text;
  }

  // The lines of a trace that name something under the folder.
  static std::string lines_naming(const std::string& trace, const fs::path& folder) {
    std::istringstream in(trace);
    std::string found;
    for (std::string line; std::getline(in, line);)
      if (line.find(folder.string()) != std::string::npos) found += line + "\n";
    return found;
  }

  TempFolder folder_;
  const fs::path& dir_ = folder_.path();
  const fs::path user_ = dir_ / "user";
  const fs::path plugin_ = user_ / "qt" / "platforms" / "libqoffscreen.so";
  const fs::path fonts_ = user_ / "fonts.conf";
  const fs::path program_ = dir_ / "bin" / "qv-keygen";
  std::string root_home_;
};

TEST_F(RootDialog, OpensNothingOfTheUsersFoldersThatTheUsersOwnStartOpens) {
  Traced user = trace(true);
  ASSERT_EQ(user.cannot, "") << "the user's run could not be set up";
  ASSERT_FALSE(user.trace.empty());
  EXPECT_NE(lines_naming(user.environment, user_ / "qt"), "") << user.environment;
  // The probe: started by the user, the dialog reads and loads all of it.
  EXPECT_NE(lines_naming(user.trace, plugin_).find("openat("), std::string::npos) << "the user's plugin was not opened";
  EXPECT_NE(lines_naming(user.trace, fonts_).find("openat("), std::string::npos) << "the user's fonts.conf was not read";
  EXPECT_NE(lines_naming(user.trace, user_ / ".config" / "Quorvane").find("mkdir("), std::string::npos);

  Traced root = trace(false);
  if (!root.cannot.empty()) GTEST_SKIP() << "root's run needs a mount namespace of its own: " << root.cannot;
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
