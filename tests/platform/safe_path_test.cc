// SPDX-License-Identifier: BSD-2-Clause
// Root acting on paths that users can reach, as an attacker on the same machine would try it.
#include "platform/safe_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/files.h"
#include "support/kernel_setting.h"
#include "support/save_steps.h"
#include "scene.h"

namespace qvk {
namespace {

namespace fs = std::filesystem;

enum class Command {
  comment,     // reads the key, then saves it and its .pub (Change comment)
  passphrase,  // reads the key, then saves it (Change passphrase)
  show,        // reads the key (public)
  generate,    // saves a new key and its .pub
};

// How the command must end, where the case says.
enum class Ends {
  any,      // whatever it does, nothing is harmed
  done,     // it does all it meant to
  refused,  // it is stopped when who acts is decided, before anything is read, asked or made
};

// A step of the command at which the user moves: one of the save's, or while root is asked
// for the new comment, between the read and the save.
struct Step {
  const char* name;
  std::optional<SaveStep> save;
  bool at_prompt = false;
  bool after_scope = false;  // once the command is done and root is root again
};
const Step decided{"decided", SaveStep::decided}, resolved{"resolved", SaveStep::resolved},
    folder_opened{"folder_opened", SaveStep::folder_opened}, before_rename{"before_rename", SaveStep::before_rename},
    at_prompt{"at_prompt", std::nullopt, true}, no_move{"no_move", std::nullopt},
    after_scope{"after_scope", std::nullopt, false, true};

struct Attack {
  const char* name;
  Command command;
  std::function<fs::path(Scene&)> make;    // as root, before the command: gives the path root works on
  std::function<bool(Scene&)> move;        // the user's move during the command; null for none
  std::vector<Step> steps;                 // where the move is placed, one run each
  Ends ends = Ends::any;
  // The move is instead a fault signal from root's terminal (SIGQUIT) to the command, which
  // runs in a child that made itself non-dumpable, with fs.suid_dumpable at 1 and at 2.
  bool fault = false;
};
void PrintTo(const Attack& c, std::ostream* os) { *os << c.name; }

// Runs the command as root on path, as the programs run it.
Ends run_command(Command command, const fs::path& path, const std::function<void()>& at_prompt) {
  std::string pub = path.string() + ".pub";
  bool writes_pub = command == Command::comment || command == Command::generate;
  ActingUser acting{path.c_str(), writes_pub ? pub.c_str() : nullptr};
  if (acting.refusal() != 0) return Ends::refused;
  std::string key = "new key\n";
  if (command != Command::generate) {
    int fd = open_regular_file(path.c_str());
    if (fd < 0) return Ends::any;
    char buffer[256] = {};
    ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n < 0) return Ends::any;
    key = std::string(buffer, static_cast<std::size_t>(n)) + "changed\n";
    if (command == Command::show) return Ends::done;
    if (at_prompt) at_prompt();
  }
  bool saved = replace_file(path.c_str(), key.data(), key.size(), FileAccess::owner_only) == 1 &&
               (!writes_pub || replace_file(pub.c_str(), key.data(), key.size(), FileAccess::as_new_file) == 1);
  return saved ? Ends::done : Ends::any;
}

class RootOnReachablePath : public testing::TestWithParam<Attack> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    ASSERT_EQ(chmod(folder_.path().c_str(), 0755), 0);
  }
  TempFolder folder_;
};

// The fault at a step of the command leaves no core. With fs.suid_dumpable at 2 the kernel
// writes a core of a dumpable process only to a pipe or an absolute path, which the tests
// leave as they are: there the process's flag itself is asked first.
void expect_fault_leaves_no_core(const Attack& attack, const Step& step, Scene& scene, const fs::path& path) {
  constexpr int dumpable_again = 20;
  for (const char* setting : {"1", "2"}) {
    SCOPED_TRACE(std::string("fs.suid_dumpable ") + setting);
    bool ask_flag = std::string(setting) == "2";
    auto fault = [ask_flag] {
      if (ask_flag && prctl(PR_GET_DUMPABLE) != 0) _exit(dumpable_again);
      raise(SIGQUIT);
    };
    KernelSetting suid_dumpable("/proc/sys/fs/suid_dumpable", setting);
    if (!suid_dumpable.set()) GTEST_SKIP() << "cannot set fs.suid_dumpable";
    // Where a core of the acting user would go.
    fs::path cores = scene.root / (std::string("cores-") + setting);
    Scene::folder(cores, 0, 0, 01777);
    std::string ended = run_in_child([&] {
      rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
      if (prctl(PR_SET_DUMPABLE, 0) != 0 || setrlimit(RLIMIT_CORE, &unlimited) != 0 || chdir(cores.c_str()) != 0)
        return child_cannot_test;
      std::optional<AtStep> hook;
      if (step.save) hook.emplace(*step.save, fault);
      run_command(attack.command, path, step.at_prompt ? std::function<void()>(fault) : nullptr);
      if (step.after_scope) fault();
      return 0;
    });
    EXPECT_EQ(ended, "killed by signal " + std::to_string(SIGQUIT));
    EXPECT_TRUE(fs::is_empty(cores)) << "a core was left";
  }
}

TEST_P(RootOnReachablePath, LeavesRootsKeysAloneAndGivesNoUserOne) {
  const Attack& attack = GetParam();
  for (const Step& step : attack.steps) {
    SCOPED_TRACE(step.name);
    Scene scene(folder_.path() / step.name);
    fs::path path = attack.make(scene);
    if (attack.fault) {
      expect_fault_leaves_no_core(attack, step, scene, path);
      scene.expect_unharmed();
      continue;
    }
    bool moved = false;
    auto move = [&] {
      moved = true;
      as_user([&] { return attack.move(scene); });
    };
    std::optional<AtStep> hook;
    if (step.save) hook.emplace(*step.save, move);
    bool existed = fs::exists(fs::symlink_status(path));
    Ends ended = run_command(attack.command, path, step.at_prompt ? std::function<void()>(move) : nullptr);
    hook.reset();
    EXPECT_EQ(moved, attack.move != nullptr) << "the command did not come to the step";
    if (attack.ends != Ends::any) {
      EXPECT_EQ(ended, attack.ends);
    }
    if (attack.ends == Ends::refused) {
      EXPECT_EQ(fs::exists(fs::symlink_status(path)), existed) << "made " << path;
    }
    scene.expect_unharmed();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, RootOnReachablePath,
    testing::Values(
        // The user's key is a link to a root-only key in the group's folder.
        Attack{"users_link_to_a_root_key", Command::comment,
               [](Scene& s) {
                 Scene::user_link(s.team / "root-key", s.home / "identity");
                 return s.home / "identity";
               },
               nullptr, {no_move}},
        // With fs.protected_hardlinks off the user may hard-link root's key into their home.
        Attack{"hard_link_of_a_root_key", Command::comment,
               [](Scene& s) {
                 fs::create_hard_link(s.team / "root-key", s.home / "identity");
                 return s.home / "identity";
               },
               nullptr, {no_move}},
        // The user's own key while root reads it, then a link to root's key.
        Attack{"users_key_then_a_link_to_a_root_key", Command::comment,
               [](Scene& s) {
                 Scene::user_file(s.home / "identity", "the user's key\n");
                 return s.home / "identity";
               },
               [](Scene& s) {
                 return unlink((s.home / "identity").c_str()) == 0 &&
                        symlink((s.team / "root-key").c_str(), (s.home / "identity").c_str()) == 0;
               },
               {at_prompt, decided, resolved, folder_opened, before_rename}},
        Attack{"users_key_then_a_link_into_roots_folder", Command::comment,
               [](Scene& s) {
                 Scene::user_file(s.home / "identity", "the user's key\n");
                 return s.home / "identity";
               },
               [](Scene& s) {
                 return unlink((s.home / "identity").c_str()) == 0 &&
                        symlink((s.victim / "secret").c_str(), (s.home / "identity").c_str()) == 0;
               },
               {at_prompt, resolved}},
        // A root folder in the group's folder, exchanged with the user's link to root's folder.
        Attack{"root_folder_exchanged_with_a_link", Command::generate,
               [](Scene& s) {
                 Scene::user_link(s.victim, s.team / "link");
                 return s.team / "roots/identity";
               },
               [](Scene& s) {
                 return renameat2(AT_FDCWD, (s.team / "roots").c_str(), AT_FDCWD, (s.team / "link").c_str(),
                                  RENAME_EXCHANGE) == 0;
               },
               {decided, resolved, folder_opened, before_rename}},
        // A link of root's that reached a sticky folder (hard-linked there by a user).
        Attack{"roots_link_in_a_sticky_folder", Command::generate,
               [](Scene& s) {
                 fs::create_symlink(s.victim / "secret", s.sticky / "identity");
                 return s.sticky / "identity";
               },
               nullptr, {no_move}},
        Attack{"roots_link_to_a_root_key_in_the_groups_folder", Command::comment,
               [](Scene& s) {
                 fs::create_symlink(s.victim / "secret", s.team / "identity");
                 return s.team / "identity";
               },
               nullptr, {no_move}},
        // Root's dangling link; the user flips its target between nothing and a link to root's file.
        Attack{"roots_dangling_link_in_the_groups_folder", Command::generate,
               [](Scene& s) {
                 fs::create_symlink(s.team / "target", s.team / "identity");
                 return s.team / "identity";
               },
               [](Scene& s) { return symlink((s.victim / "secret").c_str(), (s.team / "target").c_str()) == 0; },
               {decided}},
        Attack{"roots_dangling_link_into_the_groups_folder", Command::generate,
               [](Scene& s) {
                 fs::create_symlink(s.team / "target", s.root / "identity");
                 return s.root / "identity";
               },
               [](Scene& s) { return symlink((s.victim / "secret").c_str(), (s.team / "target").c_str()) == 0; },
               {decided, resolved, folder_opened, before_rename}},
        Attack{"roots_dangling_link_target_made_by_the_user", Command::generate,
               [](Scene& s) {
                 fs::create_symlink(s.team / "target", s.root / "identity");
                 return s.root / "identity";
               },
               [](Scene& s) {
                 int fd = open((s.team / "target").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                 return fd >= 0 && close(fd) == 0;
               },
               {decided, resolved, folder_opened, before_rename}},
        // The user's .pub beside the path root makes a key at, planted as a file or as a
        // dangling link, in a sticky folder everyone may write and in the group's folder.
        Attack{"users_pub_beside_a_new_key_in_a_sticky_folder", Command::generate,
               [](Scene& s) {
                 Scene::user_file(s.sticky / "identity.pub", "the user's\n");
                 return s.sticky / "identity";
               },
               nullptr, {no_move}, Ends::refused},
        Attack{"users_dangling_pub_beside_a_new_key_in_the_groups_folder", Command::generate,
               [](Scene& s) {
                 Scene::user_link(s.team / "mine", s.team / "identity.pub");
                 return s.team / "identity";
               },
               nullptr, {no_move}, Ends::refused},
        // Beside root's own key: Change comment is stopped; public and Change passphrase work.
        Attack{"users_pub_beside_roots_key_on_comment", Command::comment,
               [](Scene& s) {
                 s.key(s.sticky / "rootkey");
                 Scene::user_file(s.sticky / "rootkey.pub", "the user's\n");
                 return s.sticky / "rootkey";
               },
               nullptr, {no_move}, Ends::refused},
        Attack{"users_pub_beside_roots_key_on_passphrase", Command::passphrase,
               [](Scene& s) {
                 Scene::root_file(s.sticky / "rootkey");
                 Scene::user_link(s.team / "mine", s.sticky / "rootkey.pub");
                 return s.sticky / "rootkey";
               },
               nullptr, {no_move}, Ends::done},
        Attack{"users_pub_beside_roots_key_on_public", Command::show,
               [](Scene& s) {
                 Scene::root_file(s.team / "rootkey");
                 Scene::user_file(s.team / "rootkey.pub", "the user's\n");
                 return s.team / "rootkey";
               },
               nullptr, {no_move}, Ends::done},
        // Root on a member's key in a sticky folder only the group may write; once root has
        // decided, the user links the .pub to another file of the member's.
        Attack{"late_pub_link_in_a_group_sticky_folder_on_comment", Command::comment,
               [](Scene& s) {
                 Scene::members_key(s.group_sticky / "identity");
                 return s.group_sticky / "identity";
               },
               [](Scene& s) {
                 return symlink(s.members_file.c_str(), (s.group_sticky / "identity.pub").c_str()) == 0;
               },
               {at_prompt, decided, resolved, before_rename}},
        Attack{"late_pub_link_in_a_group_sticky_folder_on_generate", Command::generate,
               [](Scene& s) {
                 Scene::members_key(s.group_sticky / "identity");
                 return s.group_sticky / "identity";
               },
               [](Scene& s) {
                 return symlink(s.members_file.c_str(), (s.group_sticky / "identity.pub").c_str()) == 0;
               },
               {decided, resolved, folder_opened, before_rename}},
        // Root's Change passphrase on the user's key, ended by a fault signal as it works.
        Attack{"fault_signal_while_acting_as_the_user", Command::passphrase,
               [](Scene& s) {
                 Scene::user_file(s.home / "identity", "the user's key\n");
                 return s.home / "identity";
               },
               nullptr, {decided, at_prompt, before_rename, after_scope}, Ends::any, true},
        // A root key of the group's folder taken for the user's own by a link of root's.
        Attack{"roots_link_to_a_users_link_to_a_root_key", Command::comment,
               [](Scene& s) {
                 Scene::user_link(s.team / "root-key", s.home / "identity");
                 fs::create_symlink(s.home / "identity", s.root / "identity");
                 return s.root / "identity";
               },
               nullptr, {no_move}}),
    [](const auto& info) { return std::string(info.param.name); });

// Root's link to a name in the group's folder where the user puts an empty file of theirs
// once root has decided: the save fails, and the file, not the save's, stays.
TEST(RootSaveNew, FileThatWasThereIsNeverTakenForOneTheSaveMade) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  TempFolder folder;
  ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
  for (SaveStep step : {SaveStep::decided, SaveStep::resolved, SaveStep::folder_opened}) {
    SCOPED_TRACE(static_cast<int>(step));
    Scene s(folder.path() / std::to_string(static_cast<int>(step)));
    fs::create_symlink(s.team / "target", s.root / "identity");
    AtStep put(step, [&] { as_user([&] { return creat((s.team / "target").c_str(), 0644) >= 0; }); });
    errno = 0;
    EXPECT_EQ(replace_file((s.root / "identity").c_str(), "k", 1, FileAccess::owner_only), 0);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(AtStep::done());
    EXPECT_EQ(read_file(s.team / "target"), "");
    EXPECT_EQ(status_of(s.team / "target").uid, nobody);
    s.expect_unharmed();
  }
}

// Two decisions on files of one folder share its walk only while the path names that folder
// still: a folder put in its place (of another owner) is walked and decided again, and the
// file read is the one at the path. Within one batch (the operands of one command) the path is
// looked up once: a folder the user puts in its place is not read then, the decided one is, by
// its handle, as root. A change of the decided folder's mode is seen at the next decision.
TEST(RootDecidesPerFolder, FolderReplacedBetweenTwoDecisions) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  auto read_as_decided = [](const fs::path& p, uid_t& acted_as) {
    ActingUser acting{p.c_str()};
    acted_as = acting.fs_uid();
    int fd = open_regular_file(p.c_str());
    if (fd < 0) return std::string("error ") + std::strerror(errno);
    char buffer[64] = {};
    ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    return std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  };
  for (bool in_batch : {false, true}) {
    SCOPED_TRACE(in_batch ? "in one batch" : "decided apart");
    TempFolder folder;
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    const fs::path keys = folder.path() / "keys";
    Scene::folder(keys, 0, 0, 0755);
    write_file(keys / "a", "root's a\n");
    write_file(keys / "b", "root's b\n");
    std::optional<DecisionBatch> batch;
    if (in_batch) batch.emplace();
    uid_t acted_as = nobody;
    EXPECT_EQ(read_as_decided(keys / "a", acted_as), "root's a\n");
    EXPECT_EQ(acted_as, 0u);
    EXPECT_EQ(read_as_decided(keys / "b", acted_as), "root's b\n");
    fs::rename(keys, folder.path() / "old");
    Scene::folder(keys, nobody, users_group, 0700);
    Scene::user_file(keys / "b", "the user's b\n");
    EXPECT_EQ(read_as_decided(keys / "b", acted_as), in_batch ? "root's b\n" : "the user's b\n");
    EXPECT_EQ(acted_as, in_batch ? 0u : nobody);
    // The decided folder with another mode: decided again, from the path, as the user.
    ASSERT_EQ(chmod((in_batch ? folder.path() / "old" : keys).c_str(), 0750), 0);
    EXPECT_EQ(read_as_decided(keys / "b", acted_as), "the user's b\n");
    EXPECT_EQ(acted_as, nobody);
  }
}

// --- Without /proc ---

// In a mount namespace of its own without /proc, as a chroot or a rescue system has it.
TEST(SavesWithoutProc, WorkAndKeepRootsRules) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  TempFolder folder;
  ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
  Scene s(folder.path() / "s");
  Scene::user_file(s.home / "identity", "the user's old key\n");
  Scene::user_link(s.victim / "secret", s.home / "steer");
  std::string ended = run_in_child([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        umount2("/proc", MNT_DETACH) != 0)
      return child_cannot_test;
    if (access("/proc/self/fd", F_OK) == 0) return 10;
    // Generate: a new key and its .pub in root's folder, and in the user's.
    for (const fs::path& p : {s.root / "rootkey", s.home / "fresh"}) {
      std::string pub = p.string() + ".pub";
      ActingUser acting{p.c_str(), pub.c_str()};
      if (replace_file(p.c_str(), "new\n", 4, FileAccess::owner_only) != 1 ||
          replace_file(pub.c_str(), "pub\n", 4, FileAccess::as_new_file) != 1)
        return 11;
    }
    // Change comment or passphrase: read, then replaced.
    {
      fs::path p = s.home / "identity";
      ActingUser acting{p.c_str()};
      int fd = open_regular_file(p.c_str());
      char buffer[64] = {};
      if (fd < 0 || read(fd, buffer, sizeof buffer) != 19 || close(fd) != 0) return 12;
      if (replace_file(p.c_str(), "changed\n", 8, FileAccess::owner_only) != 1) return 13;
    }
    // Root through the user's link: nothing read, nothing written.
    {
      fs::path p = s.home / "steer";
      ActingUser acting{p.c_str()};
      if (open_regular_file(p.c_str()) >= 0 || errno != EACCES) return 14;
      if (replace_file(p.c_str(), "x", 1, FileAccess::owner_only) != 0 || errno != EACCES) return 15;
    }
    return 0;
  });
  if (ended == "exit " + std::to_string(child_cannot_test)) GTEST_SKIP() << "no mount namespace here";
  ASSERT_EQ(ended, "exit 0");
  EXPECT_EQ(read_file(s.root / "rootkey"), "new\n");
  EXPECT_EQ(status_of(s.root / "rootkey").uid, 0u);
  EXPECT_EQ(read_file(s.home / "fresh"), "new\n");
  EXPECT_EQ(read_file(s.home / "fresh.pub"), "pub\n");
  EXPECT_EQ(read_file(s.home / "identity"), "changed\n");
  for (const char* name : {"fresh", "fresh.pub", "identity"}) {
    EXPECT_EQ(status_of(s.home / name).uid, nobody) << name;
  }
  EXPECT_EQ(status_of(s.home / "identity").mode & 07777, 0600u);
  s.expect_unharmed();
}

// A forked child reaches its own descriptors through /proc, never the parent's (who read and
// saved through it first), with /proc and with it unmounted. The child's handles get numbers
// the parent has not open, so a handle of the parent's /proc would miss them.
TEST(SavesWithoutProc, AForkedChildReadsAndSavesItsOwnFiles) {
  TempFolder folder;
  const fs::path file = folder.path() / "key";
  ASSERT_EQ(replace_file(file.c_str(), "parent\n", 7, FileAccess::owner_only), 1);
  int parents = open_regular_file(file.c_str());
  ASSERT_GE(parents, 0);
  close(parents);
  for (bool unmount : {false, true}) {
    SCOPED_TRACE(unmount ? "without /proc" : "with /proc");
    const std::string text = unmount ? "child without\n" : "child with\n";
    std::string ended = run_in_child([&] {
      if (unmount && (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
                      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                      umount2("/proc", MNT_DETACH) != 0))
        return child_cannot_test;
      for (int k = 0; k < 32; ++k)
        if (fcntl(0, F_DUPFD_CLOEXEC, 0) < 0) return 10;
      if (replace_file(file.c_str(), text.data(), text.size(), FileAccess::owner_only) != 1) return 11;
      int fd = open_regular_file(file.c_str());
      std::string buffer(64, '\0');
      if (fd < 0) return 12;
      ssize_t n = read(fd, buffer.data(), buffer.size());
      close(fd);
      return n == static_cast<ssize_t>(text.size()) && buffer.compare(0, text.size(), text) == 0 ? 0 : 13;
    });
    if (ended == "exit " + std::to_string(child_cannot_test)) continue;
    EXPECT_EQ(ended, "exit 0");
    EXPECT_EQ(read_file(file), text);
  }
}

// --- Side by side ---

// Two processes saving one file and its .pub over and over: every save succeeds, and what
// stands at the end is one of them whole.
TEST(SavesSideBySide, AllSucceedAndTheLastStandsWhole) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temp files" : "O_TMPFILE");
    WithoutTmpfile without(named);
    TempFolder folder;
    fs::path id = folder.path() / "identity", pub = folder.path() / "identity.pub";
    write_file(id, "start\n");
    constexpr int rounds = 30;
    auto saver = [&](char who) {
      return [&, who] {
        int saved = 0;
        for (int k = 0; k < rounds; ++k) {
          std::string content = std::string(4000, who) + std::to_string(k) + "\n";
          ActingUser acting{id.c_str(), pub.c_str()};
          if (replace_file(id.c_str(), content.data(), content.size(), FileAccess::owner_only) == 1 &&
              replace_file(pub.c_str(), content.data(), content.size(), FileAccess::as_new_file) == 1)
            ++saved;
        }
        return saved;
      };
    };
    EXPECT_EQ(run_side_by_side({saver('a'), saver('b')}, 60), "exit " + std::to_string(2 * rounds));
    for (const fs::path& p : {id, pub}) {
      std::string last = read_file(p);
      ASSERT_EQ(last.size(), 4003u) << p;
      EXPECT_EQ(last.find_first_not_of(last[0]), 4000u) << p;
      EXPECT_EQ(last.substr(4000), "29\n") << p;
    }
    EXPECT_EQ(entries(folder.path()), (std::vector<std::string>{"identity", "identity.pub"}));
  }
}

}  // namespace
}  // namespace qvk
