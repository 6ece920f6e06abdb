// SPDX-License-Identifier: BSD-2-Clause
// Trees deeper than a path can name: made and removed from handles, one folder at a time, with
// a few descriptors whatever the depth.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qvk::test {

inline constexpr uid_t as_made = static_cast<uid_t>(-1);

// A chain of depth folders named name below top, each owned by uid and gid (as_made: the
// test's). at is called in each, given its handle and its depth (1 for the first).
inline void make_chain(const std::filesystem::path& top, int depth, const std::string& name, uid_t uid = as_made,
                       gid_t gid = as_made, const std::function<void(int dir, int depth)>& at = {}) {
  int dir = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0) << top;
  for (int level = 1; level <= depth; ++level) {
    ASSERT_EQ(mkdirat(dir, name.c_str(), 0755), 0) << level;
    int below = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    ASSERT_GE(below, 0) << level;
    dir = below;
    if (uid != as_made) {
      ASSERT_EQ(fchown(dir, uid, gid), 0);
    }
    if (at) at(dir, level);
  }
  close(dir);
}

// A file in the folder open as dir.
inline void write_at(int dir, const std::string& name, const std::string& content, mode_t mode = 0644) {
  int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << name;
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
}

// Removes top and everything below it, at any depth.
inline void remove_deep(const std::filesystem::path& top) {
  int dir = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  std::vector<std::string> names;  // of the folders between top and dir
  for (;;) {
    std::string folder;
    DIR* listing = fdopendir(dup(dir));
    if (listing == nullptr) break;
    while (const dirent* e = readdir(listing)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) folder = name;
      else unlinkat(dir, name.c_str(), 0);
    }
    closedir(listing);
    if (!folder.empty()) {
      int below = openat(dir, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (below < 0) break;
      close(dir);
      dir = below;
      names.push_back(folder);
      continue;
    }
    if (names.empty()) break;
    int above = openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(dir);
    if (above < 0) return;
    dir = above;
    // One that stays (a test made it so) ends the removal: it would be met again and again.
    if (unlinkat(dir, names.back().c_str(), AT_REMOVEDIR) != 0) break;
    names.pop_back();
  }
  close(dir);
  std::error_code ignored;
  std::filesystem::remove_all(top, ignored);
}

// Removes a deep tree at the end of a test, also when it failed.
class DeepTreeGuard {
 public:
  explicit DeepTreeGuard(std::filesystem::path top) : top_(std::move(top)) {}
  ~DeepTreeGuard() { remove_deep(top_); }
  DeepTreeGuard(const DeepTreeGuard&) = delete;
  DeepTreeGuard& operator=(const DeepTreeGuard&) = delete;

 private:
  std::filesystem::path top_;
};

}  // namespace qvk::test
