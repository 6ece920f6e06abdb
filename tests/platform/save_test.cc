// SPDX-License-Identifier: BSD-2-Clause
// Opening and saving through the safe-path unit: kinds of files, links, the steps of a save,
// root saving where users own parts of the path.
#include "platform/safe_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "support/child.h"
#include "support/files.h"
#include "support/kernel_setting.h"
#include "support/save_steps.h"
#include "scene.h"

namespace qvk {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own, so a test can compare the complete listing of dir_ with
// what it made there itself. The tests read the result of save as 1 for a file replaced and 0 for
// a refusal with the reason in errno, which is why errno is cleared just before the calls that
// should fail.
class OpenAndSave : public testing::Test {
 protected:
  fs::path at(const std::string& name) const { return dir_ / name; }
  // Entries of a folder, for telling that nothing was left behind.
  static std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    // A directory iterator gives names in no fixed order. Sorting makes the result comparable with
    // a literal list, so the expected lists in the tests have to be written in sorted order too.
    std::sort(names.begin(), names.end());
    return names;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    // lstat looks at the path itself, so a link is reported as a link and not as its target. The
    // result holds the file type as well as the permissions: callers mask it with 07777 when they
    // want the permissions alone. If the call fails, the test is marked failed and the zeroed mode
    // 0 is returned.
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
  }
  static int save(const fs::path& p, const std::string& content, FileAccess access = FileAccess::owner_only) {
    return replace_file(p.c_str(), content.data(), content.size(), access);
  }

  TempFolder folder_;
  // Has to stay below folder_: members are initialised in the order they are declared, and this
  // reference is bound by calling folder_.path().
  const fs::path& dir_ = folder_.path();
};

// --- open_regular_file ---

struct OpenCase {
  const char* name;
  // Run from the test body and not when the suite is set up, because the test's folder exists only
  // then. It creates what the case needs and returns the path to open.
  std::function<fs::path(const fs::path& dir)> make;
  // Travels back as the exit status of a child, so it must fit in a byte and differ from 100,
  // which the child uses for a file that opened but did not hold the expected bytes.
  int error;  // 0: opens
};
// googletest calls this to show the parameter in its messages; without it the struct would be
// printed as raw bytes.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenRegular : public OpenAndSave, public testing::WithParamInterface<OpenCase> {};

// In a child: a reader that waited on a FIFO or a device would be ended after a second.
TEST_P(OpenRegular, TakesRegularFilesOnlyAndNeverWaits) {
  // Runs in the test process, before the child starts, so a failed expectation inside make is
  // recorded by the test itself.
  fs::path p = GetParam().make(dir_);
  std::string ended = run_in_child(
      [&] {
        int fd = open_regular_file(p.c_str());
        if (fd < 0) return errno;
        // Zeroed and larger than the five bytes expected, so the text ends in a null byte when it
        // is turned into a string.
        char bytes[16] = {};
        ssize_t n = read(fd, bytes, sizeof bytes);
        close(fd);
        return n == 5 && std::string(bytes) == "bytes" ? 0 : 100;
      },
      {.seconds = 1});
  // The child hands back errno as its exit status, so a missing file, with ENOENT being 2, must
  // give "exit 2", and a file that opens and reads correctly gives "exit 0".
  EXPECT_EQ(ended, "exit " + std::to_string(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OpenRegular,
    testing::Values(
        OpenCase{"regular_file",
                 [](const fs::path& d) {
                   write_file(d / "f", "bytes");
                   return d / "f";
                 },
                 0},
        OpenCase{"link_to_a_regular_file",
                 [](const fs::path& d) {
                   write_file(d / "f", "bytes");
                   fs::create_symlink("f", d / "l");
                   return d / "l";
                 },
                 0},
        OpenCase{"missing", [](const fs::path& d) { return d / "missing"; }, ENOENT},
        OpenCase{"folder", [](const fs::path& d) { return d; }, EISDIR},
        OpenCase{"fifo",
                 [](const fs::path& d) {
                   // EXPECT and not ASSERT: a failed ASSERT returns without a value, which does
                   // not compile in a lambda that returns a path.
                   EXPECT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
                   return d / "fifo";
                 },
                 ENOTSUP},
        OpenCase{"link_to_a_fifo",
                 [](const fs::path& d) {
                   EXPECT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
                   fs::create_symlink(d / "fifo", d / "l");
                   return d / "l";
                 },
                 ENOTSUP},
        OpenCase{"socket",
                 [](const fs::path& d) {
                   EXPECT_TRUE(bind_socket(d / "sock"));
                   return d / "sock";
                 },
                 ENOTSUP},
        OpenCase{"dev_zero", [](const fs::path&) { return fs::path("/dev/zero"); }, ENOTSUP},
        OpenCase{"dev_urandom", [](const fs::path&) { return fs::path("/dev/urandom"); }, ENOTSUP},
        OpenCase{"link_loop",
                 [](const fs::path& d) {
                   // A link can be made before its target exists, which is what allows two links
                   // to point at each other.
                   fs::create_symlink("b", d / "a");
                   fs::create_symlink("a", d / "b");
                   return d / "a";
                 },
                 ELOOP}),
    [](const auto& info) { return std::string(info.param.name); });

// A FIFO, also behind a link, is looked at and never opened: a writer waiting for a reader
// is still waiting after the refusal, and the system ends it.
TEST_F(OpenAndSave, FifoIsNeverOpenedForReading) {
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_symlink("fifo", at("link"));
  for (const char* name : {"fifo", "link"}) {
    SCOPED_TRACE(name);
    std::fflush(nullptr);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      // Set in the child because a pending alarm is not inherited through fork. Opening a FIFO for
      // writing blocks until a reader opens it, so with no reader the default action of SIGALRM
      // ends the child after a second; with a reader, the open returns and the child exits
      // normally.
      alarm(1);
      int fd = open(at("fifo").c_str(), O_WRONLY);
      // _exit leaves at once without running exit handlers or destructors, so the forked copy
      // neither goes on with the test nor cleans up the folder the parent still uses.
      _exit(fd >= 0 ? 0 : 1);
    }
    errno = 0;
    EXPECT_EQ(open_regular_file(at(name).c_str()), -1);
    EXPECT_EQ(errno, ENOTSUP);
    int status = 0;
    // Also sets the pace: when all is well the wait lasts until the alarm, about a second for each
    // of the two names. The child is collected before the next round forks another writer on the
    // same FIFO.
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) << "a reader opened the FIFO";
  }
}

// --- open_folder ---

// A folder opens for its entries by the rules of a file's open; nothing else opens.
TEST_F(OpenAndSave, OpenFolderTakesFoldersOnly) {
  fs::create_directory(at("keys"));
  write_file(dir_ / "keys" / "a.pub", "bytes");
  write_file(at("f"), "bytes");
  fs::create_symlink("keys", at("link"));
  fs::create_symlink("b", at("a"));
  fs::create_symlink("a", at("b"));
  // The table covers a plain folder, the same with a trailing slash, and a link to it, all of
  // which open. A file and a device give ENOTDIR, while the looping links "a" and "b" give ELOOP
  // and not ENOTDIR, as they never arrive at anything.
  struct Case {
    std::string path;
    int error;  // 0: opens, and a.pub is in it
  } cases[] = {{at("keys"), 0},          {at("keys").string() + "/", 0}, {at("link"), 0},  {at("f"), ENOTDIR},
               {at("missing"), ENOENT}, {at("a"), ELOOP},               {"/dev/null", ENOTDIR}};
  for (const Case& c : cases) {
    errno = 0;
    int fd = open_folder(c.path.c_str());
    EXPECT_EQ(fd < 0 ? errno : 0, c.error) << c.path;
    if (fd < 0) continue;
    // Looks the name up relative to the descriptor, which shows that it stands for the folder
    // "keys" itself, also when the path went through the link. Merely getting a descriptor would
    // not show that.
    EXPECT_EQ(faccessat(fd, "a.pub", F_OK, AT_SYMLINK_NOFOLLOW), 0) << c.path;
    close(fd);
  }
}

// Root opening a folder through another user's link in a folder everyone may write reads as
// that user: a folder only root may read stays shut.
TEST_F(OpenAndSave, OpenFolderThroughAUsersLinkReadsAsThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // the user reaches the link; only the folder is root's
  fs::create_directory(at("roots"));
  ASSERT_EQ(chmod(at("roots").c_str(), 0700), 0);
  fs::create_directory(at("shared"));
  // Sticky and writable by everyone: users may add entries here but may not remove or rename those
  // of others. This is the setting in which the owner of a link matters.
  ASSERT_EQ(chmod(at("shared").c_str(), 01777), 0);
  fs::create_symlink(at("roots"), at("shared/keys"));
  // lchown changes the link itself. chown would follow it and give the folder "roots" to the user,
  // who could then read it, and the refusal expected below would not come.
  ASSERT_EQ(lchown(at("shared/keys").c_str(), nobody, nobody), 0);
  errno = 0;
  EXPECT_EQ(open_folder(at("shared/keys").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  // The counter-check: root opens the same folder by its direct path, so the EACCES above comes
  // from the user's link and not from the folder being closed to root as well.
  int own = open_folder(at("roots").c_str());
  EXPECT_GE(own, 0);
  if (own >= 0) close(own);
}

// --- replace_file ---

struct LinkCase {
  const char* name;
  std::function<void(const fs::path& dir)> make;  // makes the link "link" and what it points to
  // A text that starts with a slash is taken from the test's folder, since the real absolute path
  // is not known when the table is written.
  const char* link;                                // what "link" holds
  const char* target;                              // the file replaced, relative to the test's folder
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class SaveThroughLink : public OpenAndSave, public testing::WithParamInterface<LinkCase> {};

TEST_P(SaveThroughLink, ReplacesTheTargetAndKeepsTheLink) {
  fs::create_directories(at("keys"));
  fs::create_directories(at("other"));
  // Comes after both folders exist, since the cases write their files into "keys" or "other", and
  // before the link is made, though the link would not need its target to be there.
  GetParam().make(dir_);
  std::string link_text = GetParam().link;
  // Turns "/other/id" into the full path of other/id below the test's folder. The other texts stay
  // relative and are resolved from "keys", the folder holding the link, so "../other/id" leads to
  // the same file.
  if (link_text.front() == '/') link_text = dir_.string() + link_text;
  fs::create_symlink(link_text, at("keys/link"));

  ASSERT_EQ(save(at("keys/link"), "new key"), 1);
  EXPECT_TRUE(S_ISLNK(mode_of(at("keys/link"))));
  // Still being a link is not enough: its text must be the same too, so a save that made a new
  // link to the resolved path would fail here.
  EXPECT_EQ(fs::read_symlink(at("keys/link")), link_text);
  fs::path target = at(GetParam().target);
  EXPECT_TRUE(S_ISREG(mode_of(target)));
  EXPECT_EQ(mode_of(target) & 07777, 0600u);
  EXPECT_EQ(read_file(target), "new key");
  // Both folders are searched for a leftover temporary file, the one holding the link and the one
  // holding the target, as a wrong choice of folder could leave it in either.
  for (const char* folder : {"keys", "other"})
    for (const std::string& name : entries(at(folder))) EXPECT_EQ(name.find(".qv-keygen-"), std::string::npos) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Links, SaveThroughLink,
    testing::Values(
        LinkCase{"relative_same_folder", [](const fs::path& d) { write_file(d / "keys/id", "old"); }, "id", "keys/id"},
        LinkCase{"relative_other_folder", [](const fs::path& d) { write_file(d / "other/id", "old"); }, "../other/id",
                 "other/id"},
        LinkCase{"absolute_other_folder", [](const fs::path& d) { write_file(d / "other/id", "old"); }, "/other/id",
                 "other/id"},
        LinkCase{"chain_of_two_links",
                 [](const fs::path& d) {
                   write_file(d / "other/id", "old");
                   // The chain runs from keys/link to ../other/second and from there to "id". That
                   // last text is relative to "other", where the second link lies, so resolving it
                   // from "keys" would end at the wrong file.
                   fs::create_symlink("id", d / "other/second");
                 },
                 "../other/second", "other/id"},
        LinkCase{"dangling_link_gets_its_target", [](const fs::path&) {}, "../other/new", "other/new"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenAndSave, LinkLoopFailsAtOnceAndCreatesNothing) {
  fs::create_symlink("b", at("a"));
  fs::create_symlink("a", at("b"));
  fs::create_symlink("self", at("self"));
  for (const char* name : {"a", "self"}) {
    errno = 0;
    EXPECT_EQ(save(at(name), "x"), 0) << name;
    EXPECT_EQ(errno, ELOOP) << name;
  }
  // Only the three links made above may be there. A save that gave up on the loop but had already
  // created a file would show up as an extra name.
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"a", "b", "self"}));
}

TEST_F(OpenAndSave, WhatIsNoRegularFileIsRefusedAndLeftAlone) {
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  ASSERT_TRUE(bind_socket(at("sock")));
  fs::create_directory(at("folder"));
  fs::create_symlink("fifo", at("link"));
  const std::pair<const char*, int> cases[] = {{"fifo", ENOTSUP}, {"sock", ENOTSUP}, {"folder", EISDIR}, {"link", ENOTSUP}};
  for (const auto& [name, error] : cases) {
    mode_t before = mode_of(at(name));
    errno = 0;
    // Asks for as_new_file, so the refusal is seen to depend on the kind of file and not on the
    // private mode used by default.
    EXPECT_EQ(save(at(name), "x", FileAccess::as_new_file), 0) << name;
    EXPECT_EQ(errno, error) << name;
    // The mode includes the type bits, so this catches a FIFO, socket, folder or link that was
    // turned into a regular file as well as one whose permissions changed.
    EXPECT_EQ(mode_of(at(name)), before) << name;
  }
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"fifo", "folder", "link", "sock"}));
}

TEST_F(OpenAndSave, ModeIsPrivateForKeysAndAsForANewFileOtherwise) {
  struct Case {
    FileAccess access;
    mode_t mask;
    mode_t old_mode;  // 0: no file before
    // For as_new_file this is 0666 without the bits of the mask: 022 gives 0644, 077 gives 0600
    // and 027 gives 0640, whatever the old mode was. For owner_only it is 0600 even with mask
    // 0277, which on its own would cut 0600 down to 0400, so the mask must not have the last word
    // there.
    mode_t expected;
  } cases[] = {
      {FileAccess::owner_only, 0, 0, 0600},        {FileAccess::owner_only, 0277, 0, 0600},
      {FileAccess::owner_only, 022, 0644, 0600},   {FileAccess::as_new_file, 022, 0, 0644},
      {FileAccess::as_new_file, 077, 0, 0600},     {FileAccess::as_new_file, 0, 0, 0666},
      {FileAccess::as_new_file, 022, 0600, 0644},  {FileAccess::as_new_file, 027, 0666, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.mask << " old " << c.old_mode << " access "
                                    << static_cast<int>(c.access));
    // Removing a file that is not there is no error, so this also serves the first round. It keeps
    // the file of one case from being the old file of the next.
    fs::remove(at("f"));
    if (c.old_mode != 0) {
      write_file(at("f"), "old");
      // The mode is set explicitly because the one write_file leaves depends on the umask the
      // tests were started with.
      chmod(at("f").c_str(), c.old_mode);
    }
    mode_t previous = umask(c.mask);
    int saved = save(at("f"), "new", c.access);
    // The mask belongs to the whole process, so it is put back before the assertion on the result:
    // a failed ASSERT leaves the test at once and would otherwise carry the mask into later tests.
    umask(previous);
    ASSERT_EQ(saved, 1);
    EXPECT_EQ(mode_of(at("f")) & 07777, c.expected);
    EXPECT_EQ(read_file(at("f")), "new");
  }
}

TEST_F(OpenAndSave, ReplacedFileKeepsItsOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  for (FileAccess access : {FileAccess::owner_only, FileAccess::as_new_file}) {
    write_file(at("f"), "old");
    // Done again for each access, so that both rounds start from a file of the other user whatever
    // the round before left.
    ASSERT_EQ(chown(at("f").c_str(), nobody, nobody), 0);
    ASSERT_EQ(save(at("f"), "new", access), 1);
    struct stat st {};
    ASSERT_EQ(stat(at("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_gid, nobody);
    EXPECT_EQ(read_file(at("f")), "new");
  }
  // The counterpart: with no old file there is no owner to keep, and the file belongs to root, who
  // runs the test.
  ASSERT_EQ(save(at("fresh"), "new"), 1);
  struct stat st {};
  ASSERT_EQ(stat(at("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "a new file belongs to whoever makes it";
}

TEST_F(OpenAndSave, WriteFailingMidwayLeavesTheOldFileByteForByte) {
  write_file(at("f"), "the old content");
  std::string ended = run_in_child([&] {
    // By default the system ends a process that writes past its file size limit. With the signal
    // ignored, the write fails with EFBIG instead, and the save can be seen handling the error.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit of 100 bytes is below the 300 to be written, so the failure comes after part of
    // the content may already be written. It is set in the child only, since a lowered hard limit
    // could not be raised again without privilege.
    rlimit limit{100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    errno = 0;
    int saved = save(at("f"), std::string(300, 'n'), FileAccess::as_new_file);
    return saved == 0 && errno == EFBIG ? 0 : 1;
  });
  EXPECT_EQ(ended, "exit 0");
  EXPECT_EQ(read_file(at("f")), "the old content");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"f"});
}

// --- Between the steps of a save ---

bool has_tmpfile(const fs::path& folder) {
  // Tries the real thing, because support depends on the file system below the folder. The file
  // opened this way has no name, so closing it removes it and the probe leaves no entry.
  int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST_F(OpenAndSave, SaveCutShortLeavesNoFileBehind) {
  if (!has_tmpfile(dir_)) GTEST_SKIP() << "the file system has no O_TMPFILE: a cut save leaves its named temp file";
  write_file(at("f"), "the old content");
  for (SaveStep step : {SaveStep::folder_opened, SaveStep::before_rename}) {
    SCOPED_TRACE(static_cast<int>(step));
    std::string ended = run_in_child([&] {
      // Ends the child from inside the save, so no cleanup code of the save runs. What is gone
      // afterwards is gone because the system dropped it. The distinct status 3 separates this
      // from the plain return of 0, which means the step was never reached.
      AtStep cut(step, [] { _exit(3); });
      save(at("f"), "new");
      return 0;
    });
    EXPECT_EQ(ended, "exit 3") << "the save did not come to the step";
    EXPECT_EQ(read_file(at("f")), "the old content");
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"f"});
  }
}

TEST_F(OpenAndSave, TargetChangedMeanwhileIsLeftAlone) {
  struct Case {
    const char* name;
    bool old_file;
  } cases[] = {{"replaced by another file", true}, {"created meanwhile", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(at("f"));
    if (c.old_file) write_file(at("f"), "old");
    // The other file is written under "g" and then renamed onto "f", so "f" names a different file
    // at once and is not the old file with new content. In the second case there was no "f" when
    // the save began. Either way the save must give up with EAGAIN and not overwrite it.
    AtStep change(SaveStep::before_rename, [&] {
      write_file(at("g"), "someone else's");
      fs::rename(at("g"), at("f"));
    });
    errno = 0;
    EXPECT_EQ(save(at("f"), "new"), 0);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(read_file(at("f")), "someone else's");
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"f"});
  }
}


TEST_F(OpenAndSave, NamedTempFileServesWhereThereIsNoTmpfile) {
  // Stays in force until the end of the test, so all saves below, including the one in the child,
  // take the path with a named temporary file.
  WithoutTmpfile named;
  fs::create_directory(at("other"));
  // The target does not exist yet, and its folder differs from that of the link. The save has to
  // create the file, with the named temporary file on the way, inside "other".
  fs::create_symlink("other/id", at("link"));
  ASSERT_EQ(save(at("link"), "through the link"), 1);
  EXPECT_EQ(read_file(at("other/id")), "through the link");
  write_file(at("f"), "old");
  ASSERT_EQ(chmod(at("f").c_str(), 0644), 0);
  ASSERT_EQ(save(at("f"), "new"), 1);
  EXPECT_EQ(read_file(at("f")), "new");
  EXPECT_EQ(mode_of(at("f")) & 07777, 0600u);
  {
    // Held in a block of its own, so this hook is gone before the last save sets another one for
    // the same step.
    AtStep change(SaveStep::before_rename, [&] { write_file(at("appeared"), "someone else's"); });
    errno = 0;
    EXPECT_EQ(save(at("appeared"), "new"), 0);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(read_file(at("appeared")), "someone else's");
  }
  // Looked at after both successful saves and the refused one: a named temporary file has to be
  // removed by the save itself, also when it gives up.
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"appeared", "f", "link", "other"}));
  EXPECT_EQ(entries(at("other")), std::vector<std::string>{"id"});
  // The one thing O_TMPFILE adds: cut short, the named file stays.
  std::string ended = run_in_child([&] {
    AtStep cut(SaveStep::before_rename, [] { _exit(3); });
    save(at("f"), "cut");
    return 0;
  });
  EXPECT_EQ(ended, "exit 3");
  EXPECT_EQ(read_file(at("f")), "new");
  // The four names listed above and one more, the temporary file that nobody could remove once the
  // child had ended.
  EXPECT_EQ(entries(dir_).size(), 5u);
}

// --- Root saving where users own parts of the path ---

inline constexpr uid_t other_user = 65533;  // no entry in the password database

// A link owned by uid, as if uid had made it.
void link_as(uid_t uid, const fs::path& to, const fs::path& link) {
  fs::create_symlink(to, link);
  // lchown acts on the link and not on what it points to. With chown a link to root's file would
  // hand that file to the user and undo the scene.
  EXPECT_EQ(lchown(link.c_str(), uid, uid), 0);
}

// The scene of the attack table; the victim is its root-only key.
class RootSave : public OpenAndSave {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so the tests of this fixture may rely on being
    // root without asking again.
    if (geteuid() != 0) GTEST_SKIP() << "saving with another user's identity needs root";
    // The saves run as a user who has to pass through this folder to reach anything in it. Without
    // search permission here they would fail for that reason and prove nothing about the links.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    scene_.emplace(dir_ / "scene");
    victim_ = scene_->victim;
  }
  // A folder for the test owned by uid:gid.
  fs::path folder_of(const std::string& name, uid_t uid, gid_t gid, mode_t mode = 0700) {
    fs::path p = at(name);
    Scene::folder(p, uid, gid, mode);
    return p;
  }
  static struct stat status(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  void expect_victim_untouched() { scene_->expect_unharmed(); }
  static void expect_no_temp_file(const fs::path& folder) {
    for (const std::string& name : entries(folder)) EXPECT_EQ(name.find(".qv-keygen-"), std::string::npos) << name;
  }

  // Filled only after the check for root, since the scene is built with files of several owners.
  // As a member of the derived class it is destroyed before folder_, so the folder is still there
  // when the scene goes.
  std::optional<Scene> scene_;
  // This is the folder, as the tests use it: the file that must not change is "secret" inside it,
  // and names such as "new" or "fresh" stand for files that must not appear.
  fs::path victim_;
};

struct Steer {
  const char* name;
  std::function<fs::path(const fs::path& home, const fs::path& victim)> make;  // gives the path saved
};
void PrintTo(const Steer& c, std::ostream* os) { *os << c.name; }

class RootSaveSteered : public RootSave, public testing::WithParamInterface<Steer> {};

// The user's links lead root's save into root's folder: it runs as the user, who may not write there.
TEST_P(RootSaveSteered, IntoARootFolderFailsAndLeavesItAlone) {
  fs::path home = folder_of("home", nobody, nobody);
  fs::path p = GetParam().make(home, victim_);
  // Taken after make has placed its links, so the later comparison allows these and nothing more.
  std::vector<std::string> before = entries(home);
  for (FileAccess access : {FileAccess::owner_only, FileAccess::as_new_file}) {
    errno = 0;
    EXPECT_EQ(save(p, "1024 35 123 key\n", access), 0);
    EXPECT_EQ(errno, EACCES);
  }
  expect_victim_untouched();
  EXPECT_EQ(entries(home), before);
  EXPECT_EQ(getgroups(0, nullptr), 0) << "the save's groups stayed on";
  // setfsuid returns the identity in force before the call, and -1 is no valid user, so the call
  // changes nothing and serves as a way to read it. The answer 0 means file access is back to
  // root.
  EXPECT_EQ(setfsuid(static_cast<uid_t>(-1)), 0) << "the save's identity stayed on";
}

INSTANTIATE_TEST_SUITE_P(
    Links, RootSaveSteered,
    testing::Values(Steer{"link_to_a_root_file",
                          [](const fs::path& home, const fs::path& victim) {
                            link_as(nobody, victim / "secret", home / "identity.pub");
                            return home / "identity.pub";
                          }},
                    Steer{"dangling_link_into_a_root_folder",
                          [](const fs::path& home, const fs::path& victim) {
                            // The file does not exist, so the permission of the folder decides and
                            // not that of a file.
                            link_as(nobody, victim / "new", home / "identity.pub");
                            return home / "identity.pub";
                          }},
                    Steer{"chain_of_links_to_a_root_file",
                          [](const fs::path& home, const fs::path& victim) {
                            link_as(nobody, victim / "secret", home / "second");
                            link_as(nobody, "second", home / "identity.pub");
                            return home / "identity.pub";
                          }},
                    Steer{"folder_link_to_a_root_folder",
                          [](const fs::path& home, const fs::path& victim) {
                            link_as(nobody, victim, home / "keys");
                            // The last part of the path is no link here; the folder above it is.
                            // Checking only whether the final name is a link would miss this case.
                            return home / "keys/secret";
                          }},
                    Steer{"new_file_through_a_folder_link",
                          [](const fs::path& home, const fs::path& victim) {
                            link_as(nobody, victim, home / "keys");
                            return home / "keys/fresh";
                          }},
                    // Root's own link, every part of the path root's: the user's part is inside its target.
                    Steer{"roots_link_to_a_users_link_to_a_root_file",
                          [](const fs::path& home, const fs::path& victim) {
                            link_as(nobody, victim / "secret", home / "identity");
                            fs::create_symlink(home / "identity", home.parent_path() / "roots-link");
                            return home.parent_path() / "roots-link";
                          }},
                    Steer{"roots_link_through_a_users_folder_link",
                          [](const fs::path& home, const fs::path& victim) {
                            link_as(nobody, victim, home / "keys");
                            // Relative to the folder holding the link, which gives
                            // home/keys/secret; home/keys is the user's link, so the path ends at
                            // the victim's "secret".
                            fs::create_symlink("home/keys/secret", home.parent_path() / "roots-link");
                            return home.parent_path() / "roots-link";
                          }},
                    Steer{"roots_folder_link_to_a_users_link_to_a_root_file",
                          [](const fs::path& home, const fs::path& victim) {
                            link_as(nobody, victim / "secret", home / "identity");
                            fs::create_symlink(home, home.parent_path() / "roots-folder");
                            return home.parent_path() / "roots-folder/identity";
                          }}),
    [](const auto& info) { return std::string(info.param.name); });

struct SwapCase {
  const char* name;
  SaveStep step;
  bool old_file;
};
void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class RootSaveSwapped : public RootSave, public testing::WithParamInterface<SwapCase> {};

// The user, in a process of their own, swaps a folder of the path for a link to root's
// folder while the save runs. Whatever the save does then, it stays where the user may write.
TEST_P(RootSaveSwapped, NeverLeadsIntoTheVictimFolder) {
  fs::path home = folder_of("home", nobody, nobody);
  // Made after "home", the folder it lies in. Both belong to the user, so the user may rename
  // "keys" away and put a link in its place.
  fs::path keys = folder_of("home/keys", nobody, nobody);
  fs::path p = keys / "secret";
  if (GetParam().old_file) {
    write_file(p, "the user's old\n");
    ASSERT_EQ(chown(p.c_str(), nobody, nobody), 0);
  }
  // Counts the calls of the hook. With 0 the swap never took place and the checks below would pass
  // without having tested anything.
  int swaps = 0;
  AtStep swap(GetParam().step, [&] {
    ++swaps;
    std::string ended = run_in_child(
        [&] {
          // After this "keys" leads to the victim's folder, which also holds a "secret", while the
          // folder the save began with goes on as "moved". A save that looked the path up again by
          // name would now arrive at root's file.
          return rename(keys.c_str(), (home / "moved").c_str()) == 0 && symlink(victim_.c_str(), keys.c_str()) == 0 ? 0
                                                                                                                  : 1;
        },
        {.unprivileged = true});
    EXPECT_EQ(ended, "exit 0");
  });
  int saved = save(p, "new\n");
  EXPECT_EQ(swaps, 1) << "the save did not come to the step";
  expect_victim_untouched();
  expect_no_temp_file(home / "moved");
  std::vector<std::string> expected;
  // The save may succeed or fail, depending on the step, and both are accepted. "secret" must be
  // in the moved folder if it was there before or the save succeeded; a new file that was refused
  // must leave the folder empty.
  if (GetParam().old_file || saved == 1) expected.push_back("secret");
  EXPECT_EQ(entries(home / "moved"), expected);
  if (saved == 1) {
    // Landed in the folder the user moved: theirs, where they could write anyway.
    EXPECT_EQ(read_file(home / "moved/secret"), "new\n");
    EXPECT_EQ(status(home / "moved/secret").st_uid, nobody);
  } else if (GetParam().old_file) {
    EXPECT_EQ(read_file(home / "moved/secret"), "the user's old\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RootSaveSwapped,
    testing::Values(SwapCase{"decided", SaveStep::decided, true}, SwapCase{"resolved", SaveStep::resolved, true},
                    SwapCase{"folder_opened", SaveStep::folder_opened, true},
                    SwapCase{"before_rename", SaveStep::before_rename, true},
                    SwapCase{"new_file_decided", SaveStep::decided, false},
                    SwapCase{"new_file_resolved", SaveStep::resolved, false},
                    SwapCase{"new_file_folder_opened", SaveStep::folder_opened, false},
                    SwapCase{"new_file_before_rename", SaveStep::before_rename, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Another user's link in a sticky world-writable folder, to a third user's file: the kernel
// refuses to follow it for root, and without that protection the two owners are refused.
TEST_F(RootSave, LinkPlantedInAStickyFolderIsRefused) {
  fs::path sticky = folder_of("sticky", 0, 0, 01777);
  fs::path third = folder_of("third", nobody, nobody, 0755);
  write_file(third / ".bashrc", "the third user's\n");
  ASSERT_EQ(chown((third / ".bashrc").c_str(), nobody, nobody), 0);
  link_as(other_user, third / ".bashrc", sticky / "identity");
  // With "1" the kernel itself refuses, as the link belongs neither to root nor to the owner of
  // the sticky folder. With "0" the link can be followed, and the refusal has to come from the
  // save finding two owners, the link's and the target's.
  for (const char* protect : {"1", "0"}) {
    SCOPED_TRACE(std::string("fs.protected_symlinks = ") + protect);
    KernelSetting setting("/proc/sys/fs/protected_symlinks", protect);
    if (!setting.set()) GTEST_SKIP() << "cannot set fs.protected_symlinks";
    errno = 0;
    EXPECT_EQ(save(sticky / "identity", "1024 35 123 key\n"), 0);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(read_file(third / ".bashrc"), "the third user's\n");
    EXPECT_EQ(entries(third), std::vector<std::string>{".bashrc"});
    EXPECT_EQ(entries(sticky), std::vector<std::string>{"identity"});
  }
}

// The user takes their link away once the save has followed it: what is left of the path is
// all root's, but the save runs as the user, who may not write there.
TEST_F(RootSave, LinkTakenAwayAfterTheSaveFollowedItIsNoCover) {
  fs::path sticky = folder_of("sticky", 0, 0, 01777);
  link_as(nobody, victim_ / "secret", sticky / "identity");
  // Switched off because the kernel would otherwise refuse this link at the start, and the save
  // would never come to the step at which it is taken away.
  KernelSetting setting("/proc/sys/fs/protected_symlinks", "0");
  if (!setting.set()) GTEST_SKIP() << "cannot set fs.protected_symlinks";
  // The user may do this unaided: in a sticky folder the owner of an entry may remove it.
  AtStep take_away(SaveStep::resolved, [&] {
    EXPECT_EQ(run_in_child([&] { return unlink((sticky / "identity").c_str()) == 0 ? 0 : 1; }, {.unprivileged = true}),
              "exit 0");
  });
  errno = 0;
  EXPECT_EQ(save(sticky / "identity", "1024 35 123 key\n"), 0);
  EXPECT_EQ(errno, EACCES);
  expect_victim_untouched();
  // Empty: the link is gone, and the save must not have put a file in its place.
  EXPECT_EQ(entries(sticky), std::vector<std::string>{});
}

// The new file is the user's because the save runs as the user: the group is the user's
// primary group, or the folder's for a user the password database does not know.
TEST_F(RootSave, UsersFileInTheirFolderStaysTheirs) {
  struct Case {
    uid_t user;
    gid_t folder_group;
    gid_t expected_group;
    bool named;  // as without O_TMPFILE
  } cases[] = {{nobody, nobody, nobody, false},
               {other_user, 65532, 65532, false},
               {nobody, nobody, nobody, true},
               {other_user, 65532, 65532, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.user << (c.named ? " named temp file" : " O_TMPFILE"));
    // One loop serves both ways of saving: named decides whether O_TMPFILE is withheld for this
    // round.
    WithoutTmpfile without(c.named);
    // Gives each round a folder of its own, for example "home65533" and "home65533-named", so no
    // file of one round is an old file in the next.
    fs::path home = folder_of("home" + std::to_string(c.user) + (c.named ? "-named" : ""), c.user, c.folder_group);
    // Root's own link to a new file in the user's folder.
    fs::path link = at("link-to-" + home.filename().string());
    fs::create_symlink(home / "linked", link);
    ASSERT_EQ(save(link, "new"), 1);
    EXPECT_EQ(status(home / "linked").st_uid, c.user);
    EXPECT_EQ(status(home / "linked").st_gid, c.expected_group);
    // The user's own link to a new file there.
    link_as(c.user, "made-through-link", home / "pointer");
    // The link's text is relative, so the new file appears beside it in the user's folder, under
    // the name "made-through-link".
    ASSERT_EQ(save(home / "pointer", "new"), 1);
    EXPECT_EQ(status(home / "made-through-link").st_uid, c.user);
    EXPECT_EQ(status(home / "made-through-link").st_gid, c.expected_group);
    // "identity" is there beforehand with mode 0644 and "fresh" is not, so the same checks cover
    // replacing and creating. Both must end as the user's with mode 0600.
    for (const char* name : {"identity", "fresh"}) {
      SCOPED_TRACE(name);
      fs::path p = home / name;
      if (std::string(name) == "identity") {
        write_file(p, "old");
        ASSERT_EQ(chown(p.c_str(), c.user, c.expected_group), 0);
        ASSERT_EQ(chmod(p.c_str(), 0644), 0);
      }
      ASSERT_EQ(save(p, "new"), 1);
      struct stat st = status(p);
      EXPECT_EQ(st.st_uid, c.user);
      EXPECT_EQ(st.st_gid, c.expected_group);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(read_file(p), "new");
    }
    expect_no_temp_file(home);
  }
}

TEST_F(RootSave, PartsOwnedByTwoUsersAreRefused) {
  // The folders are 0755 so that either user can pass through the other's. The refusal then comes
  // from the mix of owners and not from a folder that could not be entered.
  fs::path mine = folder_of("mine", nobody, nobody, 0755);
  fs::path theirs = folder_of("theirs", other_user, other_user, 0755);
  write_file(theirs / "id", "theirs\n");
  ASSERT_EQ(chown((theirs / "id").c_str(), other_user, other_user), 0);
  link_as(nobody, theirs / "id", mine / "link");
  // No link is involved here: a folder of one user inside a folder of another is enough to make
  // two owners on the path.
  fs::path nested = folder_of("mine/inner", other_user, other_user, 0755);
  // Root's link to one user's link to another's link to root's file: each user alone may not write it.
  link_as(other_user, victim_ / "secret", theirs / "hop");
  link_as(nobody, theirs / "hop", mine / "hop");
  // The walk goes from root's link to mine/hop, then theirs/hop, then the victim's "secret", and
  // so meets links of two different users before it reaches root's file.
  fs::create_symlink(mine / "hop", at("chain"));
  for (const fs::path& p : {mine / "link", nested / "new", at("chain")}) {
    errno = 0;
    EXPECT_EQ(save(p, "new"), 0) << p;
    EXPECT_EQ(errno, EACCES) << p;
  }
  EXPECT_EQ(read_file(theirs / "id"), "theirs\n");
  EXPECT_EQ(entries(theirs), (std::vector<std::string>{"hop", "id"}));
  EXPECT_EQ(entries(nested), std::vector<std::string>{});
  EXPECT_EQ(entries(mine), (std::vector<std::string>{"hop", "inner", "link"}));
  expect_victim_untouched();
}

// In a folder that others than its owner may write, a file there may be another user's
// trap: its owner counts, and root's save becomes theirs. Where only the folder's owner
// may write, root keeps the old owner and group (root's group here tells which happened).
TEST_F(RootSave, FileOfAnotherUserInAFolderOthersMayWrite) {
  struct Case {
    const char* name;
    uid_t folder_owner;
    gid_t folder_group;
    mode_t mode;
    int saved;
    gid_t expected_group;  // of the saved file: nobody's own when saved as nobody
  } cases[] = {
      {"sticky, everyone may write", 0, 0, 01777, 1, nobody},
      {"everyone may write", 0, 0, 0777, 1, nobody},
      {"the group may write", 0, nobody, 0775, 1, nobody},
      {"only the owner may write", 0, 0, 0755, 1, 0},
      {"sticky, owned by a third user", other_user, other_user, 01777, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index names the folders shared-0 to shared-4. It is the distance of c from the start of
    // the array, which works only while c is a reference to the element and not a copy.
    fs::path shared = folder_of(std::string("shared-") + std::to_string(&c - cases), c.folder_owner,
                                c.folder_group, c.mode);
    fs::path p = shared / "identity";
    write_file(p, "planted\n");
    // The owner is nobody but the group is root's. After a save that kept both, the group is still
    // 0; after one that ran as nobody it is nobody's own. The owner is the same either way and
    // could not tell the two apart.
    ASSERT_EQ(chown(p.c_str(), nobody, 0), 0);
    ASSERT_EQ(chmod(p.c_str(), 0644), 0);
    errno = 0;
    EXPECT_EQ(save(p, "root's key\n"), c.saved);
    struct stat st = status(p);
    EXPECT_EQ(st.st_uid, nobody);
    if (c.saved == 1) {
      EXPECT_EQ(read_file(p), "root's key\n");
      EXPECT_EQ(st.st_gid, c.expected_group);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    } else {
      // Only the last case comes here: the folder belongs to one user and the file to another, so
      // there is no single user to save as.
      EXPECT_EQ(errno, EACCES);
      EXPECT_EQ(read_file(p), "planted\n");
    }
    EXPECT_EQ(entries(shared), std::vector<std::string>{"identity"});
  }
}

// The walk follows as many links as the kernel does, and a loop made after root's decision
// ends the save's walk as the kernel would have.
TEST_F(RootSave, LinksAreInspectedUpToTheKernelsLimit) {
  constexpr int kernel_limit = 40;
  // Makes l0 to l39, each pointing to the next, with l39 pointing to "file". Following l0
  // therefore takes exactly 40 links, the most that may succeed.
  for (int k = 0; k < kernel_limit; ++k)
    fs::create_symlink(k + 1 == kernel_limit ? "file" : "l" + std::to_string(k + 1), at("l" + std::to_string(k)));
  write_file(at("file"), "old");
  ASSERT_EQ(save(at("l0"), "new"), 1);
  EXPECT_EQ(read_file(at("file")), "new");
  // One link in front of the chain makes 41, which is over the limit although there is no loop.
  fs::create_symlink("l0", at("one-more"));
  errno = 0;
  EXPECT_EQ(save(at("one-more"), "x"), 0);
  EXPECT_EQ(errno, ELOOP);
  {
    // The chain is sound when the save decides and is closed into a ring right after, with l39
    // leading back to l0. Only the limit on the number of links ends the walk then; without it the
    // save would go round for ever.
    AtStep loop(SaveStep::decided, [&] {
      fs::remove(at("l39"));
      fs::create_symlink("l0", at("l39"));
    });
    errno = 0;
    EXPECT_EQ(save(at("l0"), "x"), 0);
    EXPECT_EQ(errno, ELOOP);
  }
  EXPECT_EQ(read_file(at("file")), "new");
}

}  // namespace
}  // namespace qvk
