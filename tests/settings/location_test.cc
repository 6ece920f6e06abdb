// SPDX-License-Identifier: BSD-2-Clause
// Where the settings file is, and how it reaches the disk.
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "platform/text.h"
#include "settings_fixture.h"
#include "support/child.h"

namespace qvk {
namespace {

namespace fs = std::filesystem;

TEST_F(SettingsFile, NoFolderThatCanHoldTheFileReportsAndKeepsDefaults) {
  settings_set_program_path(dir_ / "no such folder" / "qv-keygen");
  write_file(dir_ / "a file", "");
  settings_set_config_home((dir_ / "a file" / "config").string());
  settings_read();
  expect_defaults();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].caption, u"Quorvane:Message");
  EXPECT_EQ(reports[0].text, u"Could not open ini file for writing.");
  EXPECT_EQ(reports[0].style, 64u);
  EXPECT_FALSE(fs::exists(dir_ / "no such folder"));
  EXPECT_EQ(read_file(dir_ / "a file"), "");
}

TEST_F(SettingsFile, NoHomeFolderKnownReportsAndKeepsDefaults) {
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt), home("HOME", "relative");
  std::string ended = run_in_child([] {
    settings_set_config_home(std::nullopt);
    // A user the user database does not know, as a container may run one.
    if (setgroups(0, nullptr) != 0 || setgid(4242424) != 0 || setuid(4242424) != 0) return child_cannot_test;
    if (getpwuid(geteuid()) != nullptr) return child_cannot_test;
    settings_read();
    return settings_file_path.empty() && reports.size() == 1 && reports[0].text == u"Could not open ini file for writing."
               ? 0
               : 1;
  });
  if (ended == "exit " + std::to_string(child_cannot_test)) GTEST_SKIP() << "needs root and an unknown uid";
  EXPECT_EQ(ended, "exit 0");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(SettingsFile, FileNotWrittenWholeIsNotLeftBehindAndTheNextStartTriesAgain) {
  std::string ended = run_in_child([] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100, 100};  // the file is about 400 bytes
    setrlimit(RLIMIT_FSIZE, &limit);
    settings_read();
    return reports.size() == 1 && reports[0].text == u"Could not open ini file for writing." ? 0 : 1;
  });
  EXPECT_EQ(ended, "exit 0");
  EXPECT_TRUE(fs::is_empty(file().parent_path())) << "a part of the file or a temporary file was left";
  EXPECT_FALSE(fs::exists(beside()));
  settings_read();
  EXPECT_EQ(read(), fresh_file);
}

TEST_F(SettingsFile, FifoInPlaceOfTheFileIsNotWaitedOnNorReplaced) {
  fs::create_directories(file().parent_path());
  ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
  std::string ended = run_in_child(
      [] {
        settings.identity_file = u"left over";
        settings_read();
        return settings.identity_file == u"identity" && reports.empty() ? 0 : 1;
      },
      {.seconds = 1});
  EXPECT_EQ(ended, "exit 0");
  EXPECT_TRUE(fs::is_fifo(file()));
}

// 0xE9 is "\u00e9" in Latin-1 and no UTF-8 at all: the folder's name is used as the bytes it is.
TEST_F(SettingsFile, ProgramFolderWhoseNameIsNoUtf8FindsItsFile) {
  const fs::path folder = dir_ / "k\xE9ys";
  fs::create_directory(folder);
  write_file(folder / "Quorvane.ini", "IdentityFile found\n");
  settings_set_program_path((folder / "qv-keygen").string());
  settings_read();
  EXPECT_EQ(settings_file_path, (folder / "Quorvane.ini").string());
  EXPECT_EQ(settings.identity_file, u"found");
  EXPECT_EQ(read_file(folder / "Quorvane.ini"), "IdentityFile found\n");
  EXPECT_FALSE(fs::exists(file()));
}

// A writable program folder is no reason to put the file there: it goes to the user's own.
TEST_F(SettingsFile, NeverCreatedBesideTheProgram) {
  ASSERT_EQ(access(dir_.c_str(), W_OK), 0);
  settings_read();
  EXPECT_EQ(settings_file_path, file().string());
  EXPECT_FALSE(fs::exists(beside()));
  EXPECT_EQ(read(), fresh_file);
}

// Who owns the file beside the program and who may write it decide whether it speaks for
// the running user; when it does not, the user's own file is read and the other kept as it is.
TEST_F(SettingsFile, FileBesideTheProgramIsReadOnlyWhenOnlyRootOrTheUserCanChangeIt) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;  // 0 for the running user; else a third user, as root sets it
    bool read;
  };
  const Case cases[] = {
      {"0644, the user's", 0644, 0, true},
      {"0600, the user's", 0600, 0, true},
      {"0444, the user's", 0444, 0, true},
      {"group may write", 0664, 0, false},
      {"anyone may write", 0646, 0, false},
      {"another user's", 0644, 4242, false},
  };
  write("IdentityFile own\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(beside(), "IdentityFile beside\n");
    ASSERT_EQ(chmod(beside().c_str(), c.mode), 0);
    if (c.owner != 0) {
      if (geteuid() != 0) continue;  // only root can give a file away
      ASSERT_EQ(chown(beside().c_str(), c.owner, c.owner), 0);
    }
    settings_read();
    EXPECT_EQ(settings.identity_file, c.read ? u"beside" : u"own");
    EXPECT_EQ(settings_file_path, c.read ? beside().string() : file().string());
    EXPECT_EQ(read_file(beside()), "IdentityFile beside\n");
    EXPECT_EQ(read(), "IdentityFile own\n");
    fs::remove(beside());
  }
}

// root's file beside a program that another user runs is an administrator's: it is read.
TEST_F(SettingsFile, RootsFileBesideTheProgramIsReadByOtherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  write_file(beside(), "IdentityFile from the administrator\n");
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  std::string ended = run_in_child(
      [] { settings_read(); return settings.identity_file == u"from the administrator" ? 0 : 1; },
      {.unprivileged = true});
  EXPECT_EQ(ended, "exit 0");
}

// A larger file is no settings file: the defaults are used, and the file is not replaced.
TEST_F(SettingsFile, FileLargerThanOneMebibyteIsUsedAsUnreadableAndKept) {
  std::string big = "IdentityFile big\n" + std::string((1 << 20) - 16, '#');
  ASSERT_EQ(big.size(), (1u << 20) + 1);
  write(big);
  age_file(file());
  settings_read();
  expect_defaults();
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(mtime(file()), aged_mtime);
  EXPECT_EQ(fs::file_size(file()), big.size());

  big.pop_back();  // exactly 1 MiB is still read
  write(big);
  settings_read();
  EXPECT_EQ(settings.identity_file, u"big");
}

// An installed program's folder that the user cannot write: bin_, read-only, and run as
// nobody when the tests run as root (who writes anywhere). The user's own folder is user_.
class SettingsInstalled : public SettingsFile {
 protected:
  void SetUp() override {
    SettingsFile::SetUp();
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    fs::create_directories(bin_);
    fs::create_directories(user_);
    ASSERT_EQ(chmod(bin_.c_str(), 0555), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(user_.c_str(), nobody, nobody), 0);
    }
    settings_set_program_path((bin_ / "qv-keygen").string());
    settings_set_config_home(config_.string());
  }
  void TearDown() override {
    chmod(bin_.c_str(), 0755);  // else a user who is not root cannot remove what is inside
    SettingsFile::TearDown();
  }
  std::string run_as_user(const std::function<int()>& body) {
    return run_in_child(
        [&] { return access(bin_.c_str(), W_OK) == 0 ? child_cannot_test : body(); }, {.unprivileged = true});
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  const fs::path bin_ = dir_ / "bin";
  const fs::path user_ = dir_ / "user";
  const fs::path config_ = user_ / "config";
  const fs::path config_file_ = config_ / "Quorvane" / "Quorvane.ini";
};

constexpr char cannot_make_unwritable[] = "the program's folder stays writable for this user";

TEST_F(SettingsInstalled, WithoutAFileBesideItTheUsersConfigFolderIsMadeAndThenRead) {
  std::string first = run_as_user([&] {
    settings_read();
    return settings_file_path == config_file_.string() && reports.empty() ? 0 : 1;
  });
  if (first == "exit " + std::to_string(child_cannot_test)) GTEST_SKIP() << cannot_make_unwritable;
  ASSERT_EQ(first, "exit 0");
  EXPECT_EQ(read_file(config_file_), fresh_file);
  EXPECT_EQ(mode_of(config_), 0700u);
  EXPECT_EQ(mode_of(config_file_.parent_path()), 0700u);
  EXPECT_TRUE(fs::is_empty(bin_));

  write_file(config_file_, "IdentityFile from the config folder\n");
  EXPECT_EQ(run_as_user([] { settings_read(); return settings.identity_file == u"from the config folder" ? 0 : 1; }),
            "exit 0");
  EXPECT_EQ(read_file(config_file_), "IdentityFile from the config folder\n");
}

TEST_F(SettingsInstalled, AFileBesideItIsStillUsed) {
  ASSERT_EQ(chmod(bin_.c_str(), 0755), 0);
  write_file(bin_ / "Quorvane.ini", "IdentityFile beside\n");
  ASSERT_EQ(chmod(bin_.c_str(), 0555), 0);
  std::string ended = run_as_user([&] {
    settings_read();
    return settings.identity_file == u"beside" && settings_file_path == (bin_ / "Quorvane.ini").string() ? 0 : 1;
  });
  if (ended == "exit " + std::to_string(child_cannot_test)) GTEST_SKIP() << cannot_make_unwritable;
  EXPECT_EQ(ended, "exit 0");
  EXPECT_FALSE(fs::exists(config_));
}

TEST_F(SettingsInstalled, ConfigFolderComesFromXdgConfigHomeOrHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/x/cfg", "/h", "/x/cfg/Quorvane/Quorvane.ini"},
      {std::nullopt, "/h", "/h/.config/Quorvane/Quorvane.ini"},
      {"", "/h", "/h/.config/Quorvane/Quorvane.ini"},
      {"relative/cfg", "/h", "/h/.config/Quorvane/Quorvane.ini"},
      // Without either, the user database's home: "" stands for it.
      {std::nullopt, std::nullopt, ""},
      {"relative", "also relative", ""},
  };
  std::string ended = run_as_user([&] {
    settings_set_config_home(std::nullopt);
    int wrong = 0;
    const passwd* entry = getpwuid(geteuid());
    if (entry == nullptr) return child_cannot_test;
    const std::string from_database = std::string(entry->pw_dir) + "/.config/Quorvane/Quorvane.ini";
    for (const Case& c : cases) {
      ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg), home("HOME", c.home);
      if (settings_choose_file() == (c.expected.empty() ? from_database : c.expected)) continue;
      std::fprintf(stderr, "XDG_CONFIG_HOME %s, HOME %s: %s\n", c.xdg.value_or("unset").c_str(),
                   c.home.value_or("unset").c_str(), settings_file_path.c_str());
      ++wrong;
    }
    return wrong;
  });
  if (ended == "exit " + std::to_string(child_cannot_test)) GTEST_SKIP() << cannot_make_unwritable;
  EXPECT_EQ(ended, "exit 0");
}

// su and sudo -E may leave root with the user's HOME and XDG_CONFIG_HOME: root's own home
// is taken instead, whatever they say.
TEST_F(SettingsFile, RootsConfigFolderIsInRootsOwnHome) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* root = getpwuid(0);
  ASSERT_NE(root, nullptr);
  settings_set_config_home(std::nullopt);
  const std::optional<std::string> user_folder = (dir_ / "home").string();
  const std::optional<std::string> values[] = {std::nullopt, user_folder, "relative"};
  for (const std::optional<std::string>& xdg : values) {
    for (const std::optional<std::string>& home : values) {
      ScopedEnv xdg_env("XDG_CONFIG_HOME", xdg), home_env("HOME", home);
      EXPECT_EQ(settings_choose_file(), std::string(root->pw_dir) + "/.config/Quorvane/Quorvane.ini")
          << "XDG_CONFIG_HOME " << xdg.value_or("unset") << ", HOME " << home.value_or("unset");
    }
  }
}

// A user's XDG_CONFIG_HOME that leads through the user's link to a folder of root's (here
// "etc", standing for /etc) steers no folder or file of root's there. The start runs in a
// mount namespace of its own in which root's home is a scratch folder, so that the test
// finds what root made and the real home stays as it is.
TEST_F(SettingsFile, RootMakesNothingThroughTheUsersConfigFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* root = getpwuid(0);
  ASSERT_NE(root, nullptr);
  const std::string root_home = root->pw_dir;
  const fs::path etc = dir_ / "etc", user = dir_ / "user", scratch_home = dir_ / "root home";
  fs::create_directories(etc);
  fs::create_directories(user);
  fs::create_directories(scratch_home);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chown(user.c_str(), nobody, nobody), 0);
  fs::create_directory_symlink(etc, user / "config");
  ASSERT_EQ(lchown((user / "config").c_str(), nobody, nobody), 0);
  settings_set_config_home(std::nullopt);
  ScopedEnv xdg("XDG_CONFIG_HOME", (user / "config").string()), home("HOME", user.string());

  std::string ended = run_in_child([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(scratch_home.c_str(), root_home.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return child_cannot_test;
    settings_read();
    return settings_file_path == root_home + "/.config/Quorvane/Quorvane.ini" && reports.empty() ? 0 : 1;
  });
  if (ended == "exit " + std::to_string(child_cannot_test)) GTEST_SKIP() << "no mount namespace";
  EXPECT_EQ(ended, "exit 0");
  EXPECT_TRUE(fs::is_empty(etc));
  EXPECT_EQ(fs::directory_iterator(user)->path(), user / "config");
  EXPECT_EQ(read_file(scratch_home / ".config" / "Quorvane" / "Quorvane.ini"), fresh_file);
}

// The test runs as root on CI, where permissions stop nobody: a child drops to an
// unprivileged user, for whom a write-only settings file exists but cannot be read.
TEST_F(SettingsFile, UnreadableFileIsNotOverwritten) {
  const uid_t nobody = 65534;
  write("ConfigFolder       /keep/me\n");
  ASSERT_EQ(chmod(file().c_str(), 0200), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(file().c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(2);
    if (std::FILE* probe = std::fopen(file().c_str(), "r")) {
      std::fclose(probe);
      _exit(3);  // readable after all: the test would prove nothing
    }
    settings_read();
    _exit(settings.config_folder.empty() ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  chmod(file().c_str(), 0600);
  EXPECT_EQ(read(), "ConfigFolder       /keep/me\n");
}

TEST(SettingsPath, FileBesideTheProgramIsInItsFolder) {
  struct Case {
    const char* program;
    const char* expected;
  } cases[] = {
      {"/opt/Program Files/Tools/keygen", "/opt/Program Files/Tools/Quorvane.ini"},
      {"/opt/k\xE9ys/keygen", "/opt/k\xE9ys/Quorvane.ini"},
      {"/keygen", "/Quorvane.ini"},
      {"keygen", "/Quorvane.ini"},
      {"", "/Quorvane.ini"},
  };
  for (const Case& c : cases) EXPECT_EQ(settings_path_beside(c.program), c.expected) << c.program;
}

}  // namespace
}  // namespace qvk
