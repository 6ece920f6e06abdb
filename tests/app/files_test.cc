// SPDX-License-Identifier: BSD-2-Clause
// The commands on files as Linux users have them: not regular files, behind links, owned by others.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/acting.h"
#include "command_fixture.h"
#include "support/child.h"

namespace qvk {
namespace {

namespace fs = std::filesystem;
using ui::MB_ICONERROR;
using ui::MB_ICONINFORMATION;

// Helpers shared by the tests below: they script the prompts, look for leftover temporary files
// and check owner, mode and content after a save. The tests derived from it differ in what lies at
// the identity path and in whose name the command runs.
class CommandOnFiles : public CommandTest {
 protected:
  // Goes through run_as_path_owner, while many tests here call the command directly and so keep
  // the identity of the test process.
  static void change_comment_as_dispatched() { run_as_path_owner(cmd_change_comment, PathUse::saves_with_public); }
  // Generate on identity_path where something is in the way: Yes, no passphrase, a comment.
  void generate_over_it() {
    // The answers are queued first, because the command goes through all its questions before it
    // returns. Both passphrase answers have to be the same.
    ui_.answer_question(ui::IDYES);
    ui_.answer_prompt(texts::generate_passphrase, u"");
    ui_.answer_prompt(texts::same_passphrase_again, u"");
    ui_.answer_prompt(texts::generate_comment, u"c");
    cmd_generate_key();
  }
  Shown not_valid(const fs::path& p) const { return box(p.string() + " is not a valid key file.", MB_ICONERROR); }
  // Looks for names that begin with the prefix, in this folder only and not below it, so a test
  // with files in two folders asks for each. An empty result means that no save left its temporary
  // file behind.
  std::vector<std::string> temp_files_in(const fs::path& folder) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
      std::string name = entry.path().filename();
      if (name.rfind(".qv-keygen-", 0) == 0) found.push_back(name);
    }
    return found;
  }
  // stat follows links, so for a link this is the owner of its target. If stat fails, the zeroed
  // st yields 0, which is root's id, but the EXPECT has by then failed the test.
  static uid_t owner_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_uid;
  }
  static gid_t group_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_gid;
  }
  // After Change comment: both files the user's (nobody's), the key private and loading.
  void expect_users_key_with(const fs::path& id, const fs::path& pub, const std::string& comment) {
    EXPECT_EQ(ui_.shown.back(), box(u"The comment in your key file has been changed.", MB_ICONINFORMATION));
    for (const fs::path& p : {id, pub}) {
      EXPECT_EQ(owner_of(p), nobody) << p;
      EXPECT_EQ(group_of(p), nobody) << p;
    }
    struct stat st {};
    ASSERT_EQ(stat(id.c_str(), &st), 0);
    // The mask 07777 drops the file type and keeps the permission, set-id and sticky bits, so a
    // stray set-id bit would fail the check too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string loaded;
    EXPECT_TRUE(opens_with(id, "", nullptr, &loaded));
    EXPECT_EQ(loaded, comment);
    EXPECT_EQ(read_file(pub), "1024 35 " + decimal(shared_key().n.get()) + " " + comment + "\n");
  }
};

// --- Paths that are no regular file ---

struct OddPath {
  const char* name;
  // A function and not a path, because the test's folder does not exist yet when the parameters
  // are listed; the test body calls it with dir_.
  std::function<fs::path(const fs::path& dir)> make;
};
struct Command {
  const char* name;
  Outcome (*run)();
};
// GoogleTest finds these by the argument's type and prints the name in its messages instead of the
// bytes of the struct.
void PrintTo(const OddPath& c, std::ostream* os) { *os << c.name; }
void PrintTo(const Command& c, std::ostream* os) { *os << c.name; }

// Six kinds of path times three commands give 18 tests.
class OddPaths : public CommandOnFiles, public testing::WithParamInterface<std::tuple<OddPath, Command>> {};

// In a child that the system ends after a second: a command stuck on open or in an endless
// read would not come back.
TEST_P(OddPaths, AreNotAValidKeyFileAtOnce) {
  // The odd file is made in the parent, so the time limit of the child covers the command alone.
  const auto& [odd, command] = GetParam();
  fs::path p = odd.make(dir_);
  std::string ended = run_in_child(
      [&] {
        use_path(p);
        command.run();
        // The whole list is compared, so a prompt shown before the box fails the test as well. A
        // failed EXPECT would stay in the child's memory; the result therefore travels as exit
        // status, with the details on stderr.
        std::vector<Shown> expected{not_valid(p)};
        if (ui_.shown == expected) return 0;
        std::fprintf(stderr, "shown: %s\n", testing::PrintToString(ui_.shown).c_str());
        return 1;
      },
      {.seconds = 1});
  EXPECT_EQ(ended, "exit 0");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OddPaths,
    testing::Combine(
        testing::Values(OddPath{"fifo",
                                [](const fs::path& d) {
                                  // Opening a FIFO for reading blocks until a writer comes, unless
                                  // it is opened non-blocking; the two devices below open at once
                                  // but never reach an end of file.
                                  EXPECT_EQ(mkfifo((d / "id").c_str(), 0600), 0);
                                  return d / "id";
                                }},
                        OddPath{"dev_zero", [](const fs::path&) { return fs::path("/dev/zero"); }},
                        OddPath{"dev_urandom", [](const fs::path&) { return fs::path("/dev/urandom"); }},
                        OddPath{"socket",
                                [](const fs::path& d) {
                                  EXPECT_TRUE(bind_socket(d / "id"));
                                  return d / "id";
                                }},
                        OddPath{"folder", [](const fs::path& d) { return d; }},
                        OddPath{"link_loop",
                                [](const fs::path& d) {
                                  // The link holds its own name, which is resolved in the link's
                                  // own folder, so following it leads back to itself until the
                                  // system gives up.
                                  fs::create_symlink("id", d / "id");
                                  return d / "id";
                                }}),
        testing::Values(Command{"show_fingerprint", cmd_show_fingerprint},
                        Command{"change_passphrase", cmd_change_passphrase},
                        Command{"change_comment", cmd_change_comment})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// --- Saving through symbolic links ---

struct LinkedKey {
  const char* name;
  const char* link;  // what the link at the identity path holds; a leading / stands for the test's folder
};
void PrintTo(const LinkedKey& c, std::ostream* os) { *os << c.name; }

// The key lies in a folder of its own and the identity path is a link to it. Each test changes the
// key through the link, then checks that the link survived and that its target was changed.
class CommandThroughLink : public CommandOnFiles, public testing::WithParamInterface<LinkedKey> {
 protected:
  void SetUp() override {
    CommandOnFiles::SetUp();
    fs::create_directory(elsewhere_);
    std::string link = GetParam().link;
    // The name of the test's folder is known only now: "/elsewhere/real-id" becomes dir_ followed
    // by that text, while "elsewhere/real-id" stays as it is and is resolved from the folder of
    // the link.
    if (link.front() == '/') link = dir_.string() + link;
    ASSERT_EQ(identity_save(target_.c_str(), "old", shared_key(), "c"), 1);
    fs::create_symlink(link, id_);
    use_path(id_);
  }
  // A save that renamed its new file onto the typed path would put a regular file where the link
  // was. Both folders are searched, since a temporary file could be left beside the link or beside
  // its target.
  void expect_link_kept() {
    EXPECT_TRUE(fs::is_symlink(id_));
    EXPECT_EQ(fs::canonical(id_), fs::canonical(target_));
    EXPECT_EQ(temp_files_in(dir_), std::vector<std::string>{});
    EXPECT_EQ(temp_files_in(elsewhere_), std::vector<std::string>{});
  }
  // Order matters: members are initialised as declared, and target_ is built from elsewhere_.
  const fs::path elsewhere_ = dir_ / "elsewhere";
  const fs::path target_ = elsewhere_ / "real-id";
};

TEST_P(CommandThroughLink, ChangePassphraseChangesTheFileTheLinkPointsTo) {
  ui_.answer_prompt(texts::old_passphrase, u"old");
  ui_.answer_prompt(texts::new_passphrase, u"new");
  ui_.answer_prompt(texts::same_passphrase_again, u"new");
  cmd_change_passphrase();
  EXPECT_EQ(ui_.shown.back(), box(u"Your identification has been saved with the new passphrase.", MB_ICONINFORMATION));
  expect_link_kept();
  EXPECT_TRUE(opens_with(target_, "new"));
  EXPECT_FALSE(opens_with(target_, "old")) << "the other copy still opens with the old passphrase";
}

TEST_P(CommandThroughLink, ChangeCommentRewritesBothTargets) {
  // The .pub link is absolute in both cases; only the form of the identity link varies with the
  // parameter.
  fs::path pub_target = elsewhere_ / "real-id.pub";
  write_file(pub_target, "stale\n");
  fs::create_symlink(pub_target, pub_);
  ui_.answer_prompt(texts::passphrase, u"old");
  ui_.answer_prompt(texts::new_comment, u"renamed");
  cmd_change_comment();
  EXPECT_EQ(ui_.shown.back(), box(u"The comment in your key file has been changed.", MB_ICONINFORMATION));
  expect_link_kept();
  std::string comment;
  EXPECT_TRUE(opens_with(target_, "old", nullptr, &comment));
  EXPECT_EQ(comment, "renamed");
  EXPECT_TRUE(fs::is_symlink(pub_));
  EXPECT_EQ(read_file(pub_target), "1024 35 " + decimal(shared_key().n.get()) + " renamed\n");
}

INSTANTIATE_TEST_SUITE_P(Links, CommandThroughLink,
                         testing::Values(LinkedKey{"relative", "elsewhere/real-id"},
                                         LinkedKey{"absolute", "/elsewhere/real-id"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The folder keys exists but keys/mine does not. The link itself counts as something in the way,
// so the overwrite question comes although there is no key yet. The new key goes to the link's
// target, the public file beside the link.
TEST_F(CommandOnFiles, GenerateThroughADanglingLinkCreatesItsTarget) {
  fs::create_directory(dir_ / "keys");
  fs::create_symlink("keys/mine", id_);
  use_path(id_);
  generate_over_it();
  EXPECT_EQ(ui_.boxes()[1], box(id_.string() + " already exists.\nOverwrite?", ui::MB_ICONQUESTION | ui::MB_YESNO));
  EXPECT_TRUE(fs::is_symlink(id_));
  EXPECT_TRUE(opens_with(dir_ / "keys/mine", ""));
  EXPECT_TRUE(fs::is_regular_file(pub_));
}

TEST_F(CommandOnFiles, GenerateOnALinkLoopFailsWithTheSystemsReason) {
  // identity points to b and b back to identity, so neither name ever leads to a file.
  fs::create_symlink("b", id_);
  fs::create_symlink("identity", dir_ / "b");
  use_path(id_);
  // Found before a key is made or anything is asked.
  EXPECT_EQ(cmd_generate_key(), Outcome::failed);
  EXPECT_EQ(ui_.shown, std::vector<Shown>{box("Saving the key failed: " + id_.string() +
                                              ": Too many levels of symbolic links.",
                                              MB_ICONERROR)});
  EXPECT_FALSE(fs::exists(pub_));
}

// --- Owners ---

TEST_F(CommandOnFiles, RootChangingAUsersKeyLeavesItTheUsers) {
  // The command is called directly and the process stays root. A file that root creates belongs to
  // root, so the command itself has to give what it saves back to the user.
  if (geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  ASSERT_EQ(identity_save(id_.c_str(), "", shared_key(), "c"), 1);
  write_file(pub_, "stale\n");
  for (const fs::path& p : {id_, pub_}) ASSERT_EQ(chown(p.c_str(), nobody, nobody), 0);
  use_path(id_);
  ui_.answer_prompt(texts::new_comment, u"theirs");
  cmd_change_comment();
  expect_users_key_with(id_, pub_, "theirs");
}

// --- Root on a user's path: the save runs as the user ---

class RootOnUsersPath : public CommandOnFiles {
 protected:
  void SetUp() override {
    CommandOnFiles::SetUp();
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so the tests below can
    // rely on being root.
    if (geteuid() != 0) GTEST_SKIP() << "saving with another user's identity needs root";
    // Other users must be able to pass through the test's folder; otherwise the command, once it
    // runs as the user, could not reach the user's home in it.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    for (const fs::path& folder : {home_, victim_}) fs::create_directory(folder);
    ASSERT_EQ(chown(home_.c_str(), nobody, nobody), 0);
    // The home is closed to everyone but the user, while the victim folder stays root's and can be
    // listed and entered by all. What protects a file in there is its own mode.
    ASSERT_EQ(chmod(home_.c_str(), 0700), 0);
    ASSERT_EQ(chmod(victim_.c_str(), 0755), 0);
  }
  // A file or link of the user's.
  static void give(const fs::path& p) { ASSERT_EQ(lchown(p.c_str(), nobody, nobody), 0) << p; }
  std::vector<std::string> victim_listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(victim_)) names.push_back(entry.path().filename());
    // directory_iterator gives entries in no particular order; sorting makes the list comparable
    // with a fixed one.
    std::sort(names.begin(), names.end());
    return names;
  }
  // As the dialog and the terminal program run it: as whoever the path belongs to.
  void change_comment_on(const fs::path& identity, bool asked = true) {
    use_path(identity);
    // With asked false no answer is queued, for cases in which the command has to stop before its
    // prompt.
    if (asked) ui_.answer_prompt(texts::new_comment, u"changed by root");
    run_as_path_owner(cmd_change_comment, PathUse::saves_with_public);
  }

  const fs::path home_ = dir_ / "home";
  const fs::path victim_ = dir_ / "victim";
  const fs::path user_id_ = home_ / "identity";
  const fs::path user_pub_ = home_ / "identity.pub";
};

TEST_F(RootOnUsersPath, ChangeCommentLeavesTheUsersKeyAndPublicFileTheirs) {
  ASSERT_EQ(identity_save(user_id_.c_str(), "", shared_key(), "c"), 1);
  write_file(user_pub_, "stale\n");
  // The files were made by root and have to be handed over first. The command then runs as the
  // user, who needs to own them and whose new files are the user's from the start.
  for (const fs::path& p : {user_id_, user_pub_}) give(p);
  change_comment_on(user_id_);
  expect_users_key_with(user_id_, user_pub_, "changed by root");
  EXPECT_EQ(temp_files_in(home_), std::vector<std::string>{});
}

// The user links a file of the path to a file of root's; root's Change comment must not write
// it. Run as the user, it cannot read root's key either.
TEST_F(RootOnUsersPath, ChangeCommentThroughAUsersLinkLeavesRootsFileAlone) {
  struct Case {
    const char* name;
    bool identity_linked;  // else the .pub file is the link
  } cases[] = {{"identity file", true}, {"public key file", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are emptied, or create_symlink would fail on a name left from the first round.
    // remove takes away a link itself and not what it points to.
    for (const auto& entry : fs::directory_iterator(home_)) fs::remove(entry.path());
    for (const auto& entry : fs::directory_iterator(victim_)) fs::remove(entry.path());
    fs::path victim_file = victim_ / (c.identity_linked ? "root-id" : "shadow");
    if (c.identity_linked) {
      ASSERT_EQ(identity_save(victim_file.c_str(), "", shared_key(), "root's"), 1);
    } else {
      write_file(victim_file, "root:*:19000:0:99999:7:::\n");
      // The user is neither the owner nor in the group of this file, so 0640 leaves them no access
      // at all.
      ASSERT_EQ(chmod(victim_file.c_str(), 0640), 0);
      // The identity is a sound key of the user's own here, which leaves the linked .pub as the
      // only obstacle.
      ASSERT_EQ(identity_save(user_id_.c_str(), "", shared_key(), "c"), 1);
      give(user_id_);
    }
    std::string before = read_file(victim_file);
    fs::path link = c.identity_linked ? user_id_ : user_pub_;
    fs::create_symlink(victim_file, link);
    give(link);
    ui_.shown.clear();
    // Read as root and through the link, so in the first case this is the content of root's key.
    const std::string identity_before = read_file(user_id_);
    // As the user, the command finds the .pub barred before it asks anything or changes a file.
    change_comment_on(user_id_, false);
    // A linked identity fails when it is read, a linked .pub when the command checks whether it
    // can be written; hence the two messages. Each has to be the only thing shown.
    if (c.identity_linked)
      EXPECT_EQ(ui_.shown, std::vector<Shown>{not_valid(user_id_)});
    else
      EXPECT_EQ(ui_.shown, std::vector<Shown>{box("Could not save your public key in " + user_pub_.string(), MB_ICONERROR)});
    EXPECT_EQ(read_file(user_id_), identity_before);
    EXPECT_EQ(read_file(victim_file), before);
    EXPECT_EQ(owner_of(victim_file), 0u);
    // No temporary or other new file may turn up beside the target either.
    EXPECT_EQ(victim_listing(), std::vector<std::string>{victim_file.filename()});
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

// A path with parts of two users: each command of the dialog refuses it before it opens
// anything, in its own words.
TEST_F(RootOnUsersPath, PathOfTwoUsersIsRefusedByEveryCommand) {
  // Only the number counts: chown needs no account for it, but it has to differ from nobody's.
  constexpr uid_t other_user = 65533;
  ASSERT_EQ(identity_save(user_id_.c_str(), "", shared_key(), "c"), 1);
  give(user_id_);
  fs::path theirs = dir_ / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(chown(theirs.c_str(), other_user, other_user), 0);
  fs::create_symlink(user_id_, theirs / "identity");
  // lchown changes the link itself; chown would follow it and give away the user's key, and the
  // path would no longer have parts of two users.
  ASSERT_EQ(lchown((theirs / "identity").c_str(), other_user, other_user), 0);
  std::string before = read_file(user_id_);
  const fs::path path = theirs / "identity";
  // The three commands that save share this wording. Show fingerprint only reads, so its message
  // starts with the path.
  const std::string saving = "Saving the key failed: " + path.string() + ": Permission denied.";
  const struct {
    int radio;
    std::string text;
  } cases[] = {{IDC_GENERATE, saving},
               {IDC_CHANGE_PASSPHRASE, saving},
               {IDC_CHANGE_COMMENT, saving},
               {IDC_SHOW_FINGERPRINT, path.string() + ": Permission denied."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.radio);
    ui_.shown.clear();
    // Run through the dialog, since the refusal comes from the way it dispatches a command; the
    // box then belongs to the dialog and not to the fixture's owner window.
    with_main_dialog([&](ScriptedDialog& d) {
      d.set_text(IDC_IDENTITY, ansi_to_wide(path.c_str()));
      d.click_radio(c.radio);
      d.press(ui::IDOK);
      ASSERT_FALSE(ui_.shown.empty());
      EXPECT_EQ(ui_.shown.back(), Shown::box(d.handle(), ansi_to_wide(c.text.c_str()), u"QV-keygen", MB_ICONERROR));
    });
    EXPECT_EQ(read_file(user_id_), before);
    EXPECT_TRUE(fs::is_symlink(theirs / "identity"));
    EXPECT_EQ(temp_files_in(home_), std::vector<std::string>{});
  }
  EXPECT_FALSE(fs::exists(theirs / "identity.pub"));
}

// A .pub of the user's beside root's key: the commands that write it stop before they ask
// anything, with the reason, and make nothing; Show fingerprint does not look at it.
TEST_F(RootOnUsersPath, UsersPublicKeyFileBesideRootsKeyStopsTheCommandsThatWriteIt) {
  const fs::path id = dir_ / "rootkey", pub = dir_ / "rootkey.pub", fresh = dir_ / "fresh";
  ASSERT_EQ(identity_save(id.c_str(), "", shared_key(), "root's"), 1);
  write_file(pub, "the user's\n");
  give(pub);
  // No key exists at fresh, but its .pub is the user's link to a file that does not exist. Root
  // writing through it would create "nowhere", which is checked for below.
  fs::create_symlink(dir_ / "nowhere", dir_ / "fresh.pub");
  give(dir_ / "fresh.pub");
  const std::string before = read_file(id);
  const struct {
    int radio;
    fs::path path;
  } cases[] = {{IDC_CHANGE_COMMENT, id}, {IDC_GENERATE, fresh}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.radio);
    ui_.shown.clear();
    with_main_dialog([&](ScriptedDialog& d) {
      d.set_text(IDC_IDENTITY, ansi_to_wide(c.path.c_str()));
      d.click_radio(c.radio);
      // Cleared again after the dialog is set up, so that the comparison covers only what pressing
      // OK brings.
      ui_.shown.clear();
      d.press(ui::IDOK);
      std::string told = c.path.string() + ".pub belongs to another user.";
      EXPECT_EQ(ui_.shown, std::vector<Shown>{Shown::box(d.handle(), ansi_to_wide(told.c_str()), u"QV-keygen", MB_ICONERROR)});
    });
  }
  EXPECT_EQ(read_file(id), before);
  EXPECT_EQ(read_file(pub), "the user's\n");
  // symlink_status does not follow links, so even a dangling link at this path would count as
  // something made.
  EXPECT_FALSE(fs::exists(fs::symlink_status(fresh)));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  ui_.shown.clear();
  with_main_dialog([&](ScriptedDialog& d) {
    d.set_text(IDC_IDENTITY, ansi_to_wide(id.c_str()));
    d.click_radio(IDC_SHOW_FINGERPRINT);
    d.press(ui::IDOK);
    ASSERT_FALSE(ui_.shown.empty());
    // The icon is enough: a refusal would come with the error icon.
    EXPECT_EQ(ui_.shown.back().style, MB_ICONINFORMATION) << "Show fingerprint did not show the key";
  });
}

// Two processes changing the comment of one key 30 times each, side by side, as the key's
// owner would from two terminals: every change succeeds and the key loads after.
TEST_F(CommandOnFiles, CommentChangesSideBySideAllSucceed) {
  ASSERT_EQ(identity_save(id_.c_str(), "", shared_key(), "start"), 1);
  constexpr int rounds = 30;
  // Returns how many of its rounds ended with the box that reports success; a round that fails in
  // any way is simply not counted.
  auto changes = [&](const std::string& who) {
    int changed = 0;
    for (int k = 0; k < rounds; ++k) {
      ui_.shown.clear();
      use_path(id_);  // the command leaves the .pub path in it
      std::u16string comment = ansi_to_wide((who + std::to_string(k)).c_str());
      ui_.answer_prompt(texts::new_comment, comment);
      change_comment_as_dispatched();
      if (!ui_.shown.empty() && ui_.shown.back() == box(u"The comment in your key file has been changed.",
                                                         MB_ICONINFORMATION))
        ++changed;
    }
    return changed;
  };
  // The two counts come back as one exit status, 30 + 30 = 60. A status holds eight bits, so
  // rounds has to stay below 128: 2 * 128 = 256 would arrive as 0.
  EXPECT_EQ(run_side_by_side({[&] { return changes("first "); }, [&] { return changes("second "); }}),
            "exit " + std::to_string(2 * rounds));
  std::string comment;
  ASSERT_TRUE(opens_with(id_, "", nullptr, &comment));
  // Rounds count from 0, so each process ends with number 29, and whichever saves last leaves its
  // comment in the key.
  EXPECT_TRUE(comment == "first 29" || comment == "second 29") << comment;
  // Only the start of the line is compared, up to the space before the comment, as the text after
  // it depends on which process wrote last.
  EXPECT_EQ(read_file(pub_).rfind("1024 35 " + decimal(shared_key().n.get()) + " ", 0), 0u);
  EXPECT_EQ(temp_files_in(dir_), std::vector<std::string>{});
}

}  // namespace
}  // namespace qvk
