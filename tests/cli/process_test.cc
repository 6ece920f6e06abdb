// SPDX-License-Identifier: BSD-2-Clause
// Both programs, run as an unprivileged user with a secret in memory: the secret stays in
// the process. Its memory is locked, other processes of the same user cannot read it, and
// a crash writes no core file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

// Root may read any process's memory (CAP_SYS_PTRACE) and lock any amount: the programs and
// the probes run as nobody. Another user runs everything as itself.

long locked_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Whether a process of nobody can open the memory of pid for reading.
bool same_user_reads_memory(pid_t pid) {
  std::string mem = "/proc/" + std::to_string(pid) + "/mem";
  return run_in_child([&] { return open(mem.c_str(), O_RDONLY) >= 0 ? 0 : 1; }, {.unprivileged = true}) == "exit 0";
}

bool has_core_file(const fs::path& folder) {
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind("core", 0) == 0) return true;
  return false;
}

class Process : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() == 0) {
      ASSERT_EQ(chown(dir_.c_str(), nobody, nobody), 0);
    }
    std::ifstream pattern("/proc/sys/kernel/core_pattern");
    std::getline(pattern, core_pattern_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  // Starts program as nobody on a terminal, in dir_, with core files allowed; with
  // lock_limit, under that limit of locked memory.
  void start(const fs::path& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
             rlim_t lock_limit = RLIM_INFINITY) {
    // A copy the test user may run, wherever the build tree is.
    fs::path copy = dir_ / program.filename();
    fs::copy_file(program, copy);
    std::vector<std::string> texts{copy.string()};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    int slave = -1;
    ASSERT_EQ(openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
      close(master_);
      close(slave);
      rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
      setrlimit(RLIMIT_CORE, &unlimited);
      if (lock_limit != RLIM_INFINITY) {
        rlimit lock{lock_limit, lock_limit};
        if (setrlimit(RLIMIT_MEMLOCK, &lock) != 0) _exit(125);
      }
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      if (!become_nobody() || chdir(dir_.c_str()) != 0) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(slave);
  }

  void wait_for(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (screen_.find(text) == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waited for: " << text << "\nscreen: " << screen_;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n > 0) screen_.append(buf, static_cast<std::size_t>(n));
    }
  }

  void type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // The three checks on the running program; then it is aborted.
  void expect_secrets_stay_in(pid_t pid) {
    EXPECT_GT(locked_kib(pid), 0) << "no locked memory";
    EXPECT_FALSE(same_user_reads_memory(pid)) << "another process of the user opened /proc/PID/mem";
    ASSERT_EQ(kill(pid, SIGABRT), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    pid_ = -1;
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_FALSE(WCOREDUMP(status)) << "a core was dumped";
    EXPECT_FALSE(has_core_file(dir_));
  }

  // What the same checks give for a process that does not protect itself: unless they could
  // fail here, they prove nothing.
  void expect_checks_can_fail() {
    pid_t plain = fork();
    if (plain == 0) {
      rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
      setrlimit(RLIMIT_CORE, &unlimited);
      if (!become_nobody() || chdir(dir_.c_str()) != 0) _exit(126);
      execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool readable = same_user_reads_memory(plain);
    kill(plain, SIGABRT);
    int status = 0;
    waitpid(plain, &status, 0);
    EXPECT_TRUE(readable) << "the probe cannot read even an unprotected process";
    if (core_pattern_ == "core") {
      EXPECT_TRUE(WIFSIGNALED(status) && WCOREDUMP(status) && has_core_file(dir_))
          << "an unprotected process left no core file either";
    }
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().rfind("core", 0) == 0) fs::remove(e.path());
  }

  TempFolder folder_;
  const fs::path& dir_ = folder_.path();
  std::string core_pattern_;
  int master_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
};

TEST_F(Process, CliWithAPassphraseTypedKeepsItInTheProcess) {
  expect_checks_can_fail();
  start(QVK_CLI_PROGRAM, {"generate", (dir_ / "id").string()}, {});
  wait_for("Passphrase");
  type("Secret-Passphrase-4711\n");
  wait_for("Same passphrase again:");  // the first one is held now
  expect_secrets_stay_in(pid_);
}

// Where nothing may be locked the program runs all the same, and saves its key.
TEST_F(Process, CliWithoutLockedMemoryStillWorks) {
  start(QVK_CLI_PROGRAM, {"generate", (dir_ / "id").string()}, {}, 0);
  wait_for("Passphrase");
  EXPECT_EQ(locked_kib(pid_), 0);
  type("Secret-Passphrase-4711\n");
  wait_for("Same passphrase again:");
  type("Secret-Passphrase-4711\n");
  wait_for("Comment:");
  type("unlocked\n");
  wait_for("The key fingerprint is:");
  int status = 0;
  ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen_;
  EXPECT_TRUE(fs::exists(dir_ / "id.pub"));
}

#ifdef QVK_DIALOG_PROGRAM
TEST_F(Process, DialogProgramWithItsDialogOpenIsProtectedAlike) {
  start(QVK_DIALOG_PROGRAM, {},
        {"QT_QPA_PLATFORM=offscreen", "HOME=" + dir_.string(), "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
         // The test user's own 0700 folder, as Qt asks of it: else Qt makes one in /tmp.
         "XDG_RUNTIME_DIR=" + dir_.string()});
  // The settings file is written when the main dialog opens.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!fs::exists(dir_ / "config" / "Quorvane" / "Quorvane.ini")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the main dialog did not open";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  expect_secrets_stay_in(pid_);
}
#endif

}  // namespace
}  // namespace qvk
