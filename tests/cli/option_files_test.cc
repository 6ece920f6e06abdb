// SPDX-License-Identifier: BSD-2-Clause
// The files that options name (--passphrase-file, --new-passphrase-file, --files0-from), read by
// root on a user's key: what the user could reach is read as that user, a FIFO or device of the
// user's is never opened, and root's own files and pipes are read as ever. Every run is bounded
// by timeout(1): a read that waits for good ends as status 124.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "support/child.h"

namespace qvk {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr char timeout_program[] = "/usr/bin/timeout";
constexpr char root_secret[] = "ROOT-SECRET-5821\n";
constexpr int timed_out = 124;

class OptionFiles : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "files of another user need root";
    if (access(timeout_program, X_OK) != 0) GTEST_SKIP() << "no " << timeout_program;
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    fs::create_directories(user_);
    fs::create_directories(roots_);
    fs::create_directories(sticky_);
    ASSERT_EQ(chown(user_.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(user_.c_str(), 0700), 0);
    ASSERT_EQ(chmod(roots_.c_str(), 0700), 0);
    ASSERT_EQ(chmod(sticky_.c_str(), 01777), 0);
    // Root's secrets: a first line, and a list whose "names" would be shown in messages.
    write_file(roots_ / "secret", root_secret);
    write_file(roots_ / "names", std::string(root_secret) + '\0');
    write_file(roots_ / "pass", "old\n");
    ASSERT_EQ(mkfifo((roots_ / "fifo").c_str(), 0600), 0);
    test::Bytes key = test::identity_file(3, "old", some_key(0), "the user's");
    write_file(key_, std::string(key.begin(), key.end()));
    give_to_user(key_);
    users_file(user_ / "pass", "old\n");
    users_file(user_ / "new", "new\n");
    users_file(user_ / "list", key_.string() + '\0');
  }

  static void give_to_user(const fs::path& p) { ASSERT_EQ(lchown(p.c_str(), nobody, nobody), 0); }
  static void users_file(const fs::path& p, const std::string& content) {
    write_file(p, content);
    give_to_user(p);
  }
  static void users_link(const fs::path& to, const fs::path& link) {
    fs::create_symlink(to, link);
    give_to_user(link);
  }
  static void users_fifo(const fs::path& p) {
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    give_to_user(p);
  }

  // The program with args, as root in dir_, under timeout(1).
  test::ChildResult run_bounded(unsigned seconds, const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> all{std::to_string(seconds), program_.string()};
    all.insert(all.end(), args.begin(), args.end());
    return run_command(all, input);
  }
  // timeout_args: the bound, then the command.
  test::ChildResult run_command(const std::vector<std::string>& timeout_args, const std::string& input) {
    return test::run_child(timeout_program, timeout_args, input,
                           {dir_, {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / ".config").string()}});
  }

  // The key is as the user left it: it opens with "old" and is still theirs.
  void expect_key_unchanged() {
    EXPECT_TRUE(open(key_, "old").has_value());
    struct stat st {};
    ASSERT_EQ(stat(key_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
  }

  const fs::path user_ = dir_ / "user", roots_ = dir_ / "roots", sticky_ = dir_ / "sticky";
  const fs::path key_ = user_ / "id";
  const std::string key = key_.string();
};

// The user's link to root's files, as an option file of root's command on the user's key: read
// as the user, so the kernel refuses it, and nothing of root's file shows or becomes a passphrase.
TEST_F(OptionFiles, LinksToRootsFilesAreReadAsTheUser) {
  users_link(roots_ / "secret", user_ / "to-secret");
  users_link(roots_ / "names", user_ / "to-names");
  users_link(roots_ / "secret", sticky_ / "to-secret");
  const std::string to_secret = (user_ / "to-secret").string(), to_names = (user_ / "to-names").string(),
                    sticky_link = (sticky_ / "to-secret").string();
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string refused;
  } cases[] = {
      {"the new passphrase from root's secret",
       {"passphrase", "--passphrase-file", (user_ / "pass").string(), "--new-passphrase-file", to_secret, key},
       to_secret},
      {"a guess checked against root's secret", {"check", "--passphrase-file", to_secret, key}, to_secret},
      {"the names of files from root's file", {"fingerprint", "--files0-from", to_names}, to_names},
      {"the user's link in a sticky folder everyone may write",
       {"check", "--passphrase-file", sticky_link, key},
       sticky_link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ChildResult r = run_bounded(60, c.args);
    // check reads no file it was given an unreadable option file for: status 4, as for a file.
    EXPECT_EQ(r.status, c.args[0] == "check" ? 4 : 1);
    EXPECT_EQ(lines_of(r.err), Lines{"qv-keygen-cli: " + c.refused + ": Permission denied"});
    EXPECT_EQ(r.out, "");
    expect_key_unchanged();
  }
}

// A FIFO or device of the user's is refused before it is opened, wherever it is; root's own
// FIFO is opened as any program opens it, and waits for a writer.
TEST_F(OptionFiles, FifosAndDevicesOfTheUserAreNeverOpened) {
  users_fifo(user_ / "fifo");
  users_fifo(sticky_ / "fifo");
  users_link(roots_ / "fifo", user_ / "to-roots-fifo");
  ASSERT_EQ(mknod((user_ / "zero").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
  give_to_user(user_ / "zero");
  const std::string fifo = (user_ / "fifo").string(), sticky_fifo = (sticky_ / "fifo").string(),
                    to_roots = (user_ / "to-roots-fifo").string(), zero = (user_ / "zero").string();
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"the passphrase from the user's FIFO",
       {"check", "--passphrase-file", fifo, key},
       4,
       "qv-keygen-cli: " + fifo + ": Permission denied"},
      {"the new passphrase from the user's FIFO",
       {"passphrase", "--passphrase-file", (user_ / "pass").string(), "--new-passphrase-file", fifo, key},
       1,
       "qv-keygen-cli: " + fifo + ": Permission denied"},
      {"names from the user's FIFO", {"fingerprint", "--files0-from", fifo}, 1,
       "qv-keygen-cli: " + fifo + ": Permission denied"},
      {"the user's FIFO in root's sticky folder",
       {"check", "--passphrase-file", sticky_fifo, key},
       4,
       "qv-keygen-cli: " + sticky_fifo + ": Permission denied"},
      {"the user's link to root's FIFO",
       {"check", "--passphrase-file", to_roots, key},
       4,
       "qv-keygen-cli: " + to_roots + ": Permission denied"},
      {"a device of the user's", {"check", "--passphrase-file", zero, key}, 4,
       "qv-keygen-cli: " + zero + ": Permission denied"},
      {"root's own FIFO that no one writes", {"check", "--passphrase-file", (roots_ / "fifo").string(), key},
       timed_out, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ChildResult r = run_bounded(c.status == timed_out ? 2 : 60, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err.empty() ? "" : c.err + "\n");
    EXPECT_EQ(r.out, "");
    expect_key_unchanged();
  }
}

// What must go on working: the user's own files, root's own files, root's pipes.
TEST_F(OptionFiles, TheUsersOwnFilesAndRootsFilesAndPipesAreRead) {
  const std::string opens = "The passphrase opens " + key + ".\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string out;
  } cases[] = {
      {"the user's passphrase file", {"check", "--passphrase-file", (user_ / "pass").string(), key}, "", opens},
      {"root's own passphrase file", {"check", "--passphrase-file", (roots_ / "pass").string(), key}, "", opens},
      {"standard input, a pipe", {"check", "--passphrase-file", "/dev/stdin", key}, "old\n", opens},
      {"the user's list of names", {"fingerprint", "--files0-from", (user_ / "list").string()}, "",
       "1024 " + fingerprint(some_key(0)) + " the user's\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ChildResult r = run_bounded(60, c.args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  test::ChildResult r = run_command(
      {"60", "bash", "-c", "exec \"$0\" check --passphrase-file <(echo old) \"$1\"", program_.string(), key}, "");
  EXPECT_EQ(r.status, 0) << "a pipe of the shell's, <(...): " << r.err;
  EXPECT_EQ(r.out, opens);
  // The new passphrase from the user's own file, the key saved as the user's.
  r = run_bounded(
      60, {"passphrase", "--passphrase-file", (user_ / "pass").string(), "--new-passphrase-file",
           (user_ / "new").string(), key});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(open(key_, "new").has_value());
  struct stat st {};
  ASSERT_EQ(stat(key_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody);
}

}  // namespace
}  // namespace qvk
