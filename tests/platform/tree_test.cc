// SPDX-License-Identifier: BSD-2-Clause
// The walk of a tree while its folders are moved: what it reads is what it met, through a few
// handles, and nothing that a move or a link put in a folder's place.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/tree.h"
#include "support/files.h"

namespace qvk {
namespace {

namespace fs = std::filesystem;

int open_descriptors() {
  int count = 0;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  while (const dirent* e = readdir(fds)) count += e->d_name[0] != '.' ? 1 : 0;
  closedir(fds);
  return count - 1;  // the listing's own
}

TEST(TreeWalk, FoldersMovedDuringTheWalkDoNotLeadItElsewhere) {
  constexpr int chain = 20;
  TempFolder folder;
  const fs::path top = folder.path() / "top", outside = folder.path() / "outside", victim = folder.path() / "victim";
  fs::path bottom = top / "a" / "b";
  for (int k = 0; k < chain; ++k) bottom /= "c";
  fs::create_directories(bottom);
  fs::create_directories(outside);
  fs::create_directories(victim);
  for (const fs::path& file : {bottom / "trigger", bottom / "y", top / "a" / "b" / "z", top / "a" / "z", top / "z",
                               outside / "other", victim / "secret"})
    write_file(file, "x");
  const std::vector<std::string> all{(bottom / "trigger").string(), (bottom / "y").string(),
                                     (top / "a/b/z").string(), (top / "a/z").string(), (top / "z").string()};
  const struct {
    const char* name;
    std::function<void()> move;
    std::vector<std::string> read;
    std::vector<std::pair<std::string, int>> failed;
  } cases[] = {
      {"nothing moved", [] {}, all, {}},
      {"the folder walked moved elsewhere", [&] { fs::rename(top / "a/b", outside / "b"); }, all, {}},
      {"a folder on the way swapped for a link to another",
       [&] {
         fs::rename(top / "a", outside / "a");
         fs::create_directory_symlink(victim, top / "a");
       },
       all,
       {}},
      // The folder below leaves it, so that ".." no longer leads back; its name then leads to a
      // link: the rest of it is not read, the folders above it are.
      {"a folder renamed and a link put in its place",
       [&] {
         fs::rename(top / "a/b/c", outside / "c");
         fs::rename(top / "a/b", top / "a/b-old");
         fs::create_directory_symlink(victim, top / "a/b");
       },
       {(bottom / "trigger").string(), (bottom / "y").string(), (top / "a/z").string(), (top / "z").string()},
       {{(top / "a/b").string(), EAGAIN}}},
  };
  // A first walk opens what the process keeps open once it has it (its descriptors' folder).
  std::size_t ignored = 0;
  walk_tree(victim, {[](int fd, const TreePlace&) { close(fd); }, [](const TreePlace&, int) {}}, ignored);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> read;
    std::vector<std::pair<std::string, int>> failed;
    int before = open_descriptors(), during = 0;
    TreeVisitor visitor{[&](int fd, const TreePlace& place) {
                          close(fd);
                          read.push_back(place.path());
                          if (read.back() != (bottom / "trigger").string()) return;
                          during = open_descriptors();
                          c.move();
                        },
                        [&](const TreePlace& place, int error) { failed.emplace_back(place.path(), error); }};
    std::size_t too_deep = 0;
    EXPECT_EQ(walk_tree(top.string() + "/", visitor, too_deep), 0);
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(too_deep, 0u);
    // 23 folders deep: the top's handle, the deepest few and the file's own.
    EXPECT_LE(during - before, 12) << during;
    EXPECT_EQ(open_descriptors(), before);
    // Back as it was for the next case.
    fs::remove_all(top);
    fs::remove_all(outside);
    fs::create_directories(bottom);
    fs::create_directories(outside);
    for (const fs::path& file : {bottom / "trigger", bottom / "y", top / "a" / "b" / "z", top / "a" / "z", top / "z",
                                 outside / "other"})
      write_file(file, "x");
  }
}

}  // namespace
}  // namespace qvk
