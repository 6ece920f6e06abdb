// SPDX-License-Identifier: BSD-2-Clause
// Root's dialog started from a user's session, as su and sudo -E start it, traced by strace in a
// mount namespace of its own (root's home and /run on tmpfs, so that nothing stays behind), and
// ended once its main dialog is open; an X server of its own where a test wants a display.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/files.h"

namespace qvk {

namespace fs = std::filesystem;

inline constexpr char strace_program[] = "/usr/bin/strace";
inline constexpr char xvfb_program[] = "/usr/bin/Xvfb";

// An X server for the tests of one program, on a display number it picks itself; stopped at the end.
class XServer {
 public:
  XServer() {
    if (access(xvfb_program, X_OK) != 0) return;
    int number[2];
    if (pipe(number) != 0) return;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(number[0]);
      int quiet = open("/dev/null", O_RDWR);
      dup2(quiet, 0);
      dup2(quiet, 1);
      dup2(quiet, 2);
      std::string fd = std::to_string(number[1]);
      execl(xvfb_program, xvfb_program, "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "800x600x24",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(number[1]);
    // The server writes its number once it accepts clients.
    std::string text;
    char c;
    while (pid_ > 0 && read(number[0], &c, 1) == 1 && c != '\n') text += c;
    close(number[0]);
    if (!text.empty()) display_ = ":" + text;
  }
  ~XServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  // ":N", or empty where no server could start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// How a traced dialog is started.
struct DialogStart {
  bool as_user = false;
  std::vector<std::string> env;  // the environment it starts in
  bool root_runtime = true;      // root's run: a runtime folder /run/user/0 with a session bus
  bool started_by_user = false;  // root's run: started, as by su, from a process of the user's real uid
  std::chrono::seconds patience{60};
};

// How it went.
struct DialogRun {
  bool set_up = false;  // false where root's run could not be set up (no mount namespace)
  bool opened = false;  // its main dialog opened (its settings file written) in time
  bool ended = false;   // it ended by itself before that
  std::string trace;        // strace's lines: files, bind, listen
  std::string environment;  // what it ran in, one entry a line, sorted
  std::string err;          // its standard error
};

class RootDialogTest : public testing::Test {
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
  // hostile() with entries set or added (NAME=value) or taken out (NAME).
  std::vector<std::string> hostile_with(const std::vector<std::string>& changes) const {
    std::vector<std::string> env = hostile();
    for (const std::string& change : changes) {
      std::string name = change.substr(0, change.find('='));
      std::erase_if(env, [&](const std::string& e) { return e.substr(0, e.find('=')) == name; });
      if (change.find('=') != std::string::npos) env.push_back(change);
    }
    return env;
  }

  // Starts the dialog under strace, and ends it once its main dialog is open.
  DialogRun start(const DialogStart& s) {
    DialogRun run;
    std::string name = std::to_string(++runs_);
    fs::path log = dir_ / ("trace." + name), err = dir_ / ("err." + name);
    std::vector<std::string> texts{strace_program, "-f", "-qq", "-e", "trace=%file,bind,listen", "-o", log.string()};
    if (s.as_user) texts.insert(texts.end(), {"-u", "nobody"});
    texts.push_back(program_.string());
    std::vector<char*> argv;
    for (std::string& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = s.env;
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Closed when the child starts strace: its mounts are made by then.
    int started[2];
    if (pipe2(started, O_CLOEXEC) != 0) return run;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      close(started[0]);
      setpgid(0, 0);
      if (!s.as_user) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", root_home_.c_str(), "tmpfs", 0, "mode=0700") != 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
          _exit(child_cannot_test);
        if (s.root_runtime &&
            (mkdir("/run/user", 0755) != 0 || mkdir("/run/user/0", 0700) != 0 || !bind_socket("/run/user/0/bus")))
          _exit(child_cannot_test);
      }
      int quiet = open("/dev/null", O_RDWR);
      int errors = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(quiet, 0);
      dup2(quiet, 1);
      dup2(errors, 2);
      if (chdir(dir_.c_str()) != 0) _exit(126);
      // As su: a process with the user's real uid, whose child runs as root and waits for it.
      if (s.started_by_user) {
        signal(SIGTERM, SIG_IGN);
        if (setresuid(nobody, 0, 0) != 0) _exit(child_cannot_test);
        pid_t as_root = fork();
        if (as_root == 0) {
          signal(SIGTERM, SIG_DFL);
          if (setresuid(0, 0, 0) != 0) _exit(126);
          execve(argv[0], argv.data(), envp.data());
          _exit(127);
        }
        close(started[1]);
        int ended = 0;
        if (as_root < 0 || waitpid(as_root, &ended, 0) != as_root) _exit(126);
        _exit(WIFEXITED(ended) ? WEXITSTATUS(ended) : 128 + WTERMSIG(ended));
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(started[1]);
    for (char c; read(started[0], &c, 1) < 0 && errno == EINTR;) {
    }
    close(started[0]);
    // Root's settings file is seen in the child's own mounts.
    fs::path settings = s.as_user ? user_ / ".config" / "Quorvane" / "Quorvane.ini"
                                  : fs::path("/proc") / std::to_string(pid) / "root" /
                                        fs::path(root_home_).relative_path() / ".config" / "Quorvane" / "Quorvane.ini";
    auto deadline = std::chrono::steady_clock::now() + s.patience;
    int status = 0;
    while (!(run.opened = fs::exists(settings))) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        run.ended = true;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.environment = environment_of_child(s.started_by_user ? child_of(pid) : pid);
    // strace keeps fatal signals off itself while its program runs: the dialog ends, then it.
    if (!run.ended) {
      kill(-pid, SIGTERM);
      auto hard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > hard) {
          kill(-pid, SIGKILL);
          waitpid(pid, &status, 0);
          ADD_FAILURE() << "the dialog did not end on SIGTERM";
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    run.set_up = !(WIFEXITED(status) && WEXITSTATUS(status) == child_cannot_test);
    run.trace = read_file(log);
    run.err = read_file(err);
    return run;
  }

  // The one process whose parent it is, or 0 (/proc/PID/task/PID/children needs a kernel option).
  static pid_t child_of(pid_t parent) {
    pid_t child = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::ifstream stat(e.path() / "stat");
      std::string line;
      if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
      std::istringstream fields(line.substr(line.rfind(')') + 1));
      std::string state;
      pid_t ppid = 0;
      if (fields >> state >> ppid && ppid == parent) child = std::atoi(e.path().filename().c_str());
    }
    return child;
  }

  // The environment of the process that parent started (strace's program), sorted.
  static std::string environment_of_child(pid_t parent) {
    pid_t child = parent > 0 ? child_of(parent) : 0;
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

  // The lines of a trace that name something under the folder (or that file).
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
  int runs_ = 0;
};

}  // namespace qvk
