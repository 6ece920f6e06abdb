// SPDX-License-Identifier: BSD-2-Clause
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <fstream>
#include <sstream>

#include "app/texts.h"
#include "command_fixture.h"
#include "support/child.h"

namespace qvk {
namespace {

using ui::MB_ICONERROR;
using ui::MB_ICONINFORMATION;
using ui::MB_ICONQUESTION;
using ui::MB_ICONWARNING;
using ui::MB_YESNO;

// Runs the generate command against a scripted user interface and checks what it showed, in order,
// and which files it left behind. A test sets the path and queues its answers by prompt text
// first, since the command takes them while it runs. Afterwards it compares the recorded list in
// ui_.shown with one put together from the helpers here, and opens or reads the files at id_ and
// pub_. Boxes, prompts and cursor changes share that one list, so the order of the steps is tested
// along with the texts.
class Generate : public CommandTest {
 protected:
  // What every run shows before the question and the prompts.
  std::vector<Shown> opening() const {
    return {box(u"This may take a long time.\nIt depends on your device.", MB_ICONWARNING),
            Shown::cursor_change(ui::Cursor::Wait), Shown::cursor_change(ui::Cursor::Arrow)};
  }
  // Only queues one pair of answers, so it must come before the command. Calling it again queues a
  // further round under the same two prompt texts.
  void answer(const std::u16string& pass1, const std::u16string& pass2) {
    ui_.answer_prompt(texts::generate_passphrase, pass1);
    ui_.answer_prompt(texts::same_passphrase_again, pass2);
  }
  std::vector<Shown> passphrase_prompts() const {
    return {prompt(texts::generate_caption, texts::generate_passphrase, true),
            prompt(texts::generate_caption, texts::same_passphrase_again, true)};
  }
  // Takes the first list by value, so the caller's own stays as it was and calls can be nested or
  // assigned back to the same variable.
  std::vector<Shown> then(std::vector<Shown> a, const std::vector<Shown>& b) const {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // The key line of the .pub file, split at its first three spaces.
  struct PubLine {
    std::string bits, e, n, comment;
  };
  PubLine read_pub() {
    std::string line = read_file(pub_);
    PubLine out;
    std::size_t a = line.find(' '), b = line.find(' ', a + 1), c = line.find(' ', b + 1);
    if (c == std::string::npos || line.back() != '\n') {
      // ADD_FAILURE rather than FAIL, because FAIL returns without a value and cannot be used in a
      // function that returns one. The test goes on with empty fields.
      ADD_FAILURE() << "not a key line: " << line;
      return out;
    }
    out.bits = line.substr(0, a);
    out.e = line.substr(a + 1, b - a - 1);
    out.n = line.substr(b + 1, c - b - 1);
    // Leaves out the final line feed and keeps spaces inside the comment. For "1024 35 77
    // me@laptop key\n" the third space is at 10 and the size is 25, so 13 characters are taken
    // from 11 on.
    out.comment = line.substr(c + 1, line.size() - c - 2);
    return out;
  }
};

TEST_F(Generate, SavesEncryptedIdentityAndPublicKeyAndShowsTheFingerprint) {
  use_path(id_);
  answer(u"s3cret phrase", u"s3cret phrase");
  ui_.answer_prompt(texts::generate_comment, u"me@laptop key");
  cmd_generate_key();

  RsaKey key;
  ASSERT_TRUE(opens_with(id_, "s3cret phrase", &key));
  // Differs from the right passphrase only in the case of its last letter, so a near miss must
  // fail as well as an empty one.
  EXPECT_FALSE(opens_with(id_, "s3cret phrasE"));
  EXPECT_FALSE(opens_with(id_, ""));
  EXPECT_EQ(BN_num_bits(key.n.get()), 1024);
  EXPECT_TRUE(BN_is_word(key.e.get(), 35));

  PubLine pub = read_pub();
  EXPECT_EQ(pub.bits, "1024");
  EXPECT_EQ(pub.e, "35");
  // Ties the two files together: the modulus in the public line must be that of the private key
  // just opened.
  EXPECT_EQ(pub.n, decimal(key.n.get()));
  EXPECT_EQ(pub.comment, "me@laptop key");

  std::string path = id_.string();
  EXPECT_EQ(ui_.shown,
            then(then(opening(), passphrase_prompts()),
                 {prompt(texts::generate_caption, texts::generate_comment, false),
                  box("Your identification has been saved in " + path + ".", MB_ICONINFORMATION),
                  box("Your public key has been saved in " + path + ".pub.\nThe key fingerprint is:\n1024 " +
                          fingerprint_of(key) + " me@laptop key",
                      MB_ICONINFORMATION)}));

  struct stat st {};
  ASSERT_EQ(stat(id_.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode; what is left must be read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The run leaves identity_path naming the .pub file, no longer the identity file.
  EXPECT_STREQ(identity_path, (path + ".pub").c_str());
}

TEST_F(Generate, EmptyPassphraseAndCommentSaveInTheClear) {
  use_path(id_);
  answer(u"", u"");
  ui_.answer_prompt(texts::generate_comment, u"");
  cmd_generate_key();

  std::string file = read_file(id_);
  // Has to stop the test here, since file[33] below would read past the end of a shorter file.
  ASSERT_GT(file.size(), 34u);
  EXPECT_EQ(file[33], '\0') << "cipher number";
  RsaKey key;
  // With no cipher the passphrase plays no part, so a wrong one opens the file too.
  ASSERT_TRUE(opens_with(id_, "anything", &key));

  std::string line = read_file(pub_);
  // An empty comment still leaves the space that follows the modulus, and the fingerprint box
  // below ends in a space for the same reason.
  EXPECT_EQ(line, "1024 35 " + decimal(key.n.get()) + " \n");
  EXPECT_EQ(ui_.boxes().back(), box("Your public key has been saved in " + id_.string() +
                                        ".pub.\nThe key fingerprint is:\n1024 " + fingerprint_of(key) + " ",
                                    MB_ICONINFORMATION));
}

TEST_F(Generate, MismatchAsksBothAgainWithoutLimit) {
  use_path(id_);
  answer(u"one", u"two");
  answer(u"three", u"four");
  answer(u"five", u"five");
  ui_.answer_prompt(texts::generate_comment, u"c");
  cmd_generate_key();

  Shown mismatch = box(u"Passphrases do not match.\nTry again", MB_ICONERROR);
  std::vector<Shown> expected = opening();
  // Two rounds for the pairs that differ, one/two and three/four. The matching pair five/five is
  // added after the loop, without an error box.
  for (int round = 0; round < 2; ++round) {
    expected = then(expected, passphrase_prompts());
    expected.push_back(mismatch);
  }
  expected = then(expected, passphrase_prompts());
  expected.push_back(prompt(texts::generate_caption, texts::generate_comment, false));
  // Guards the iterator arithmetic below, which would run past the end of a shorter list. Only the
  // beginning is compared; the boxes about the saved files come after it.
  ASSERT_GE(ui_.shown.size(), expected.size());
  EXPECT_EQ(std::vector<Shown>(ui_.shown.begin(), ui_.shown.begin() + static_cast<long>(expected.size())), expected);
  EXPECT_TRUE(opens_with(id_, "five"));
}

TEST_F(Generate, ExistingFileAndNoLeavesItByteForByte) {
  write_file(id_, "old key, keep me");
  use_path(id_);
  ui_.answer_question(ui::IDNO);
  cmd_generate_key();

  EXPECT_EQ(read_file(id_), "old key, keep me");
  EXPECT_FALSE(std::filesystem::exists(pub_));
  // By default the question comes after the notice and the cursor changes, and answering No adds
  // no further box.
  EXPECT_EQ(ui_.shown, then(opening(), {box(id_.string() + " already exists.\nOverwrite?",
                                            MB_ICONQUESTION | MB_YESNO)}));
}

TEST_F(Generate, ExistingFileAndYesReplacesIt) {
  write_file(id_, "old key");
  use_path(id_);
  ui_.answer_question(ui::IDYES);
  answer(u"p", u"p");
  ui_.answer_prompt(texts::generate_comment, u"new");
  cmd_generate_key();
  // The old content was no key file, so opening it with the new passphrase shows that it was
  // replaced.
  EXPECT_TRUE(opens_with(id_, "p"));
}

// Every way out before saving leaves no file behind.
struct CancelCase {
  // Also becomes the end of the test's name, so it may hold only letters, digits and underscores
  // and must differ from case to case.
  const char* name;
  std::vector<std::pair<std::u16string, std::u16string>> typed;  // answered prompts before the cancelled one
  std::u16string cancelled;
};
// GoogleTest finds this by its name and prints the case with it, in place of the bytes of the
// struct.
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class GenerateCancel : public Generate, public testing::WithParamInterface<CancelCase> {};

TEST_P(GenerateCancel, EndsAfterCanceledByUserWritingNothing) {
  use_path(id_);
  for (const auto& [prompt_text, text] : GetParam().typed) ui_.answer_prompt(prompt_text, text);
  ui_.cancel_prompt(GetParam().cancelled);
  cmd_generate_key();

  // Being the last entry, the box also shows that no prompt or message follows the cancel.
  EXPECT_EQ(ui_.shown.back(), box(u"Canceled by user.", MB_ICONERROR));
  EXPECT_FALSE(std::filesystem::exists(id_));
  EXPECT_FALSE(std::filesystem::exists(pub_));
}

// Each case answers the prompts that come before the cancelled one. The comment case needs two
// equal passphrases, as a mismatch would ask for them again and not get to the comment.
INSTANTIATE_TEST_SUITE_P(
    Prompts, GenerateCancel,
    testing::Values(CancelCase{"first", {}, texts::generate_passphrase},
                    CancelCase{"confirmation", {{texts::generate_passphrase, u"p"}}, texts::same_passphrase_again},
                    CancelCase{"comment",
                               {{texts::generate_passphrase, u"p"}, {texts::same_passphrase_again, u"p"}},
                               texts::generate_comment}),
    [](const auto& info) { return std::string(info.param.name); });

// What a save cannot replace is told at once: no key is made, nothing is asked.
TEST_F(Generate, WhatIsNoRegularFileAtThePathFailsAtOnce) {
  // The name serves as the file name in dir_ too, so each must be unique. The error only selects
  // the expected text. Links are judged by what they lead to: one to a folder gives the folder's
  // reason, one to a device the reason for no regular file.
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    int error;
  } cases[] = {
      {"folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, EISDIR},
      {"FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, ENOTSUP},
      {"link to a folder",
       [this](const std::filesystem::path& p) {
         std::filesystem::create_directory(dir_ / "elsewhere");
         std::filesystem::create_directory_symlink(dir_ / "elsewhere", p);
       },
       EISDIR},
      {"device", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/null", p); }, ENOTSUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path at = dir_ / c.name;
    c.make(at);
    use_path(at);
    // One recorder serves all the cases, so what the case before it showed must go first.
    ui_.shown.clear();
    cmd_generate_key();
    std::string reason = c.error == EISDIR ? std::strerror(EISDIR) : texts::not_a_regular_file;
    EXPECT_EQ(ui_.shown,
              std::vector<Shown>{box("Saving the key failed: " + at.string() + ": " + reason + ".", MB_ICONERROR)});
    EXPECT_FALSE(std::filesystem::exists(at.string() + ".pub"));
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "elsewhere"));
  // The link's target must be left alone as well: nothing was written through the link into the
  // folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "elsewhere"));
}

// A missing folder is found before the notice, the key and the prompts.
TEST_F(Generate, MissingFolderFailsToSaveWithTheSystemsReason) {
  std::filesystem::path missing = dir_ / "no such folder" / "id";
  use_path(missing);
  EXPECT_EQ(cmd_generate_key(), Outcome::failed);
  EXPECT_EQ(ui_.shown, std::vector<Shown>{box("Saving the key failed: " + missing.string() +
                                              ": No such file or directory.",
                                              MB_ICONERROR)});
  // The command must not create the missing folder on its way to failing.
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
}

// A link into a folder this user may not search: the save could not reach it, which is told
// before the notice and the key, in the system's words.
TEST_F(Generate, LinkIntoAFolderTheUserMayNotSearchFailsAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  const std::filesystem::path closed = dir_ / "closed", at = dir_ / "id";
  std::filesystem::create_directory(closed);
  ASSERT_EQ(chmod(closed.c_str(), 0700), 0);
  write_file(closed / "key", "root's");
  std::filesystem::create_symlink(closed / "key", at);
  // Gives away dir_ but not the folder inside it, which stays root's with mode 0700. So the
  // refusal comes from searching that folder and not from dir_ itself.
  ASSERT_EQ(chown(dir_.c_str(), nobody, nobody), 0);
  use_path(at);
  const std::vector<Shown> told{box("Saving the key failed: " + at.string() + ": Permission denied.", MB_ICONERROR)};
  // What the child records in ui_ stays in the child, so the comparison is made there and comes
  // back as the exit code.
  EXPECT_EQ(run_in_child([&] { return cmd_generate_key() == Outcome::failed && ui_.shown == told ? 0 : 1; },
                         {.unprivileged = true}),
            "exit 0");
  EXPECT_EQ(read_file(closed / "key"), "root's");
}

// A front end that asks first: the question and the prompts come before the notice and
// the key, and No ends it having made none.
TEST_F(Generate, QuestionsFirstAskEverythingBeforeTheKeyIsMade) {
  const FrontEnd asks_first{.questions_first = true};
  commands_set_front_end(&asks_first);
  write_file(id_, "old key");
  use_path(id_);
  Shown question = box(id_.string() + " already exists.\nOverwrite?", MB_ICONQUESTION | MB_YESNO);
  ui_.answer_question(ui::IDNO);
  EXPECT_EQ(cmd_generate_key(), Outcome::canceled);
  // The question alone, without notice or cursor change, shows that No came before the key was
  // made.
  EXPECT_EQ(ui_.shown, std::vector<Shown>{question});
  EXPECT_EQ(read_file(id_), "old key");

  ui_.shown.clear();
  use_path(id_);
  ui_.answer_question(ui::IDYES);
  answer(u"p", u"p");
  ui_.answer_prompt(texts::generate_comment, u"c");
  EXPECT_EQ(cmd_generate_key(), Outcome::done);
  // The front end is a local object, so it is taken back before the test ends, and ahead of the
  // ASSERT_GE that could leave early. Keep fatal assertions out of the lines between setting and
  // resetting it.
  commands_set_front_end(nullptr);
  std::vector<Shown> expected = then({question}, passphrase_prompts());
  expected.push_back(prompt(texts::generate_caption, texts::generate_comment, false));
  // Here the opening goes last, after the question and all the prompts, where the default order
  // has it first.
  expected = then(expected, opening());
  ASSERT_GE(ui_.shown.size(), expected.size());
  EXPECT_EQ(std::vector<Shown>(ui_.shown.begin(), ui_.shown.begin() + static_cast<long>(expected.size())), expected);
  EXPECT_TRUE(opens_with(id_, "p"));
}

// Without asking again, passphrases that differ end the command as failed.
TEST_F(Generate, MismatchWithoutAskingAgainFails) {
  const FrontEnd once{.questions_first = true, .ask_again_after_mismatch = false};
  commands_set_front_end(&once);
  use_path(id_);
  answer(u"one", u"two");
  EXPECT_EQ(cmd_generate_key(), Outcome::failed);
  commands_set_front_end(nullptr);
  // The box has the same text as when the prompts are repeated, but no second round follows, and
  // no notice since the questions came first.
  EXPECT_EQ(ui_.shown, then(passphrase_prompts(), {box(u"Passphrases do not match.\nTry again", MB_ICONERROR)}));
  EXPECT_FALSE(std::filesystem::exists(id_));
}

}  // namespace
}  // namespace qvk
