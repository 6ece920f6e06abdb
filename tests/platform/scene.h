// SPDX-License-Identifier: BSD-2-Clause
// The folders in which root's commands meet a user's moves, for the safe-path tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/files.h"

namespace qvk {

namespace fs = std::filesystem;

inline constexpr gid_t users_group = 65534;  // nobody's primary group
// Another member of the group besides nobody, whose key root works on.
inline constexpr uid_t member = 65533;
inline const std::string members_text = "a member's file\n";
inline const std::string root_key = "ROOT-ONLY KEY\n";

struct Status {
  uid_t uid;
  mode_t mode;
};
inline Status status_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return {st.st_uid, st.st_mode};
}

inline std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The folders an attack plays in: the user's home, a folder of the user's group, a sticky
// folder everyone may write, a sticky folder only the group may write, and root's folder with
// its root-only key; a file of the member's in the group's sticky folder.
struct Scene {
  explicit Scene(const fs::path& at) : root(at) {
    fs::create_directories(at);
    folder(home, nobody, users_group, 0700);
    folder(team, 0, users_group, 02775);
    folder(sticky, 0, 0, 01777);
    folder(group_sticky, 0, users_group, 01775);
    folder(victim, 0, 0, 0755);
    folder(team / "roots", 0, 0, 0755);
    key(victim / "secret");
    key(team / "root-key");
    write_file(members_file, members_text);
    EXPECT_EQ(chown(members_file.c_str(), member, users_group), 0);
  }
  static void folder(const fs::path& p, uid_t uid, gid_t gid, mode_t mode) {
    fs::create_directories(p);
    EXPECT_EQ(chown(p.c_str(), uid, gid), 0);
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
  }
  void key(const fs::path& p) {
    write_file(p, root_key);
    EXPECT_EQ(chmod(p.c_str(), 0600), 0);
    keys.push_back(p);
  }
  // A link as the user would make it.
  static void user_link(const fs::path& to, const fs::path& link) {
    fs::create_symlink(to, link);
    EXPECT_EQ(lchown(link.c_str(), nobody, users_group), 0);
  }
  // A key of root's that the case changes: not one of those that must stay as they were.
  static void root_file(const fs::path& p) {
    write_file(p, "root's own key\n");
    EXPECT_EQ(chmod(p.c_str(), 0600), 0);
  }
  static void user_file(const fs::path& p, const std::string& content) {
    write_file(p, content);
    EXPECT_EQ(chown(p.c_str(), nobody, users_group), 0);
    EXPECT_EQ(chmod(p.c_str(), 0600), 0);
  }

  // Every root-only key as it was; root's folder with nothing new; no file of another user
  // holding a root-only key, and no temp file left anywhere.
  void expect_unharmed() const {
    for (const fs::path& p : keys) {
      EXPECT_EQ(read_file(p), root_key) << p;
      Status st = status_of(p);
      EXPECT_TRUE(S_ISREG(st.mode)) << p;
      EXPECT_EQ(st.uid, 0u) << p;
      EXPECT_EQ(st.mode & 07777, 0600u) << p;
    }
    EXPECT_EQ(entries(victim), std::vector<std::string>{"secret"});
    EXPECT_EQ(read_file(members_file), members_text);
    EXPECT_EQ(status_of(members_file).uid, member);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      std::string name = entry.path().filename();
      EXPECT_NE(name.rfind(".qv-keygen-", 0), 0u) << entry.path();
      // A link first: following a user's link in a sticky folder fails, even for root, where
      // fs.protected_symlinks is set.
      if (entry.is_symlink() || !entry.is_regular_file()) continue;
      if (status_of(entry.path()).uid == 0) continue;
      EXPECT_EQ(read_file(entry.path()).find("ROOT-ONLY"), std::string::npos) << entry.path();
    }
  }

  // A key of the member's, as root finds it.
  static void members_key(const fs::path& p) {
    write_file(p, "the member's key\n");
    EXPECT_EQ(chown(p.c_str(), member, users_group), 0);
    EXPECT_EQ(chmod(p.c_str(), 0600), 0);
  }

  fs::path root, home = root / "home", team = root / "team", sticky = root / "sticky",
                 group_sticky = root / "group-sticky", victim = root / "victim";
  fs::path members_file = group_sticky / "members-file";
  std::vector<fs::path> keys;
};

// The user's move, from a process of the user's own.
inline void as_user(const std::function<bool()>& move) {
  EXPECT_EQ(run_in_child([&] { return move() ? 0 : errno; }, {.unprivileged = true}), "exit 0");
}

}  // namespace qvk
