// SPDX-License-Identifier: BSD-2-Clause
#include "platform/safe_path.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/files.h"
#include "support/save_steps.h"

namespace qvk {
namespace {

namespace fs = std::filesystem;

// Directory order is unspecified, so the names are sorted to be comparable with a fixed list.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Every case both ways: a file without a name linked in, and a named temp file put in place
// without replacing, as on a file system without O_TMPFILE.
class NewFile : public testing::TestWithParam<bool> {
 protected:
  int create(const fs::path& path, const std::string& data, FileAccess access = FileAccess::as_new_file) {
    errno = 0;
    return create_file(path.c_str(), data.data(), data.size(), access);
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  TempFolder folder_;
  const fs::path& dir_ = folder_.path();
  WithoutTmpfile ways_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Ways, NewFile, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Named" : "Unnamed"; });

TEST_P(NewFile, IsWrittenWholeWithItsModeAndNothingElse) {
  // With mask 022 the new file gets 0666 less 022, which is 0644. The key is made with mask 0, so
  // its 0600 must come from owner_only and not from the mask.
  mode_t old = umask(022);
  EXPECT_EQ(create(dir_ / "settings", "a\nb\n"), 1);
  umask(0);
  EXPECT_EQ(create(dir_ / "key", std::string(100000, 'k'), FileAccess::owner_only), 1);
  umask(old);
  EXPECT_EQ(read_file(dir_ / "settings"), "a\nb\n");
  EXPECT_EQ(mode_of(dir_ / "settings"), 0644u);
  EXPECT_EQ(read_file(dir_ / "key"), std::string(100000, 'k'));
  EXPECT_EQ(mode_of(dir_ / "key"), 0600u);
  // The exact list also shows that no temp file stays behind after success.
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"key", "settings"}));
}

// Whatever has the name stays as it was, and nothing of the new file is left.
TEST_P(NewFile, AnythingAtTheNameIsLeftAlone) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& at);
  };
  const Case cases[] = {
      {"a file", [](const fs::path& at) { write_file(at, "old"); }},
      {"an empty file", [](const fs::path& at) { write_file(at, ""); }},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }},
      {"a link to a file", [](const fs::path& at) {
         write_file(at.string() + ".target", "target");
         // The link's target is relative, so it is looked up in the link's own folder, where the
         // target file was just written.
         fs::create_symlink(at.filename().string() + ".target", at);
       }},
      {"a link that leads nowhere", [](const fs::path& at) { fs::create_symlink("nowhere", at); }},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
      {"a socket", [](const fs::path& at) { ASSERT_TRUE(bind_socket(at.string())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = dir_ / c.name;
    c.make(at);
    struct stat before {};
    ASSERT_EQ(lstat(at.c_str(), &before), 0);
    // Listed after make, so that a link's target file counts as already there.
    const std::vector<std::string> listed = entries(dir_);
    EXPECT_EQ(create(at, "new"), 0);
    EXPECT_EQ(errno, EEXIST);
    struct stat after {};
    ASSERT_EQ(lstat(at.c_str(), &after), 0);
    // The same inode means that the entry was not replaced, and the same size that it was not
    // emptied.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(entries(dir_), listed);
  }
  // The contents need their own check: "old" and "new" are both 3 bytes long, so a file
  // overwritten in place would pass the comparisons above.
  EXPECT_EQ(read_file(dir_ / "a file"), "old");
  EXPECT_EQ(read_file(dir_ / "a link to a file.target"), "target");
  // Had the link been followed, the file would have been created here.
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

// A file that comes while the new one is written wins: it stays as it came.
TEST_P(NewFile, FileThatAppearsMeanwhileIsNotReplaced) {
  static fs::path target;
  target = dir_ / "settings";
  AtStep meanwhile(SaveStep::before_rename, [] { write_file(target, "came meanwhile"); });
  EXPECT_EQ(create(target, "new"), 0);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file(target), "came meanwhile");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"settings"});
}

TEST_P(NewFile, FailureTellsWhyAndLeavesNothing) {
  EXPECT_EQ(create(dir_ / "no folder" / "settings", "x"), 0);
  EXPECT_EQ(errno, ENOENT);
  write_file(dir_ / "a file", "");
  EXPECT_EQ(create(dir_ / "a file" / "settings", "x"), 0);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(create_file("", "x", 1, FileAccess::as_new_file), 0);
  EXPECT_EQ(errno, ENOENT);
  // The trailing slash asks for a folder, so this fails with EISDIR although nothing of that name
  // exists.
  EXPECT_EQ(create((dir_ / "folder").string() + "/", "x"), 0);
  EXPECT_EQ(errno, EISDIR);
  // The name ".." is already taken in every folder, hence EEXIST.
  EXPECT_EQ(create(dir_ / "..", "x"), 0);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"a file"});
}

TEST_P(NewFile, WriteCutShortLeavesNothing) {
  const fs::path at = dir_ / "settings";
  // Done in a child, because the size limit and the ignored signal would otherwise stay in force
  // for the tests that follow.
  std::string ended = run_in_child([&] {
    // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with
    // EFBIG, so create_file can clean up and report.
    std::signal(SIGXFSZ, SIG_IGN);
    // Only 100 of the 1000 bytes fit, so the failure comes when part of the file may already be
    // written.
    rlimit limit{100, 100};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return child_cannot_test;
    return create(at, std::string(1000, 'x')) == 0 && errno == EFBIG ? 0 : 1;
  });
  EXPECT_EQ(ended, "exit 0");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_P(NewFile, FolderTheUserMayNotWriteGetsNothing) {
  // Not even its owner may write it: run as a user, the test owns the folder.
  ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
  const fs::path at = dir_ / "settings";
  std::string ended = run_in_child([&] { return create(at, "x") == 0 && errno == EACCES ? 0 : 1; }, {.unprivileged = true});
  EXPECT_EQ(ended, "exit 0");
  EXPECT_TRUE(fs::is_empty(dir_));
}

// Killed just before the file gets its name: a file without a name leaves nothing, a named
// temp file stays, as the header says.
TEST_P(NewFile, KilledBeforeTheNameIsGivenLeavesNothingButANamedTempFile) {
  const fs::path at = dir_ / "settings";
  std::string ended = run_in_child([&] {
    AtStep kill(SaveStep::before_rename, [] { raise(SIGKILL); });
    create(at, "x");
    return 1;
  });
  EXPECT_EQ(ended, "killed by signal " + std::to_string(SIGKILL));
  std::vector<std::string> left = entries(dir_);
  if (!GetParam()) {
    EXPECT_TRUE(left.empty());
  } else {
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind(".qv-keygen-", 0), 0u) << left[0];
  }
}

// A name without a folder is in the working folder, as open takes it.
TEST_P(NewFile, NameAloneIsInTheWorkingFolder) {
  const fs::path folder = dir_;
  // chdir changes the whole process, so it is done in the child and the test program keeps its own
  // working folder.
  std::string ended = run_in_child([&] { return chdir(folder.c_str()) == 0 && create("settings", "here") == 1 ? 0 : 1; });
  EXPECT_EQ(ended, "exit 0");
  EXPECT_EQ(read_file(dir_ / "settings"), "here");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"settings"});
}

}  // namespace
}  // namespace qvk
