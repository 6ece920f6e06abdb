// SPDX-License-Identifier: BSD-2-Clause
#include <sys/resource.h>

#include <csignal>

#include "command_fixture.h"
#include "support/heap.h"
#include "support/identity_reference.h"

namespace qvk {
namespace {

using ui::MB_ICONERROR;
using ui::MB_ICONINFORMATION;

// Writes beyond the limit fail with EFBIG instead of ending the process.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit drops: with the default action, a write past the limit
  // would end the process with SIGXFSZ. The limit counts for the whole process, not for one file,
  // so an object of this class should live only around the command under test.
  explicit FileSizeLimit(rlim_t bytes) {
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    // Only the soft limit is lowered. The hard limit stays as it was, so the destructor may raise
    // the soft one again without privileges.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undoes the constructor in reverse: the limit goes back up first, while SIGXFSZ is still
  // ignored, then the earlier handler returns.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit previous_{};
  void (*previous_handler_)(int);
};

// Base of the tests here. A test writes an identity file of the shared key at id_ with save or
// write_foreign, scripts the answers to the prompts, runs a command, then checks the boxes and
// prompts in ui_.shown and the bytes left on disk.
class Change : public CommandTest {
 protected:
  // Writes the identity with the program's own identity_save and makes it the current path. An
  // empty passphrase gives an unencrypted file. A failed ASSERT returns from this helper only, so
  // the calling test still goes on, with the path not set.
  void save(const char* passphrase, const char* comment) {
    ASSERT_EQ(identity_save(id_.c_str(), passphrase, shared_key(), comment), 1);
    use_path(id_);
  }
  // An identity file of the shared key as another program writes it, with any cipher read here.
  void write_foreign(int cipher, const char* passphrase, const char* comment) {
    test::Bytes file = test::identity_file(cipher, passphrase, shared_key(), comment);
    write_file(id_, std::string(file.begin(), file.end()));
    use_path(id_);
  }
  // After a command: the file opens with this passphrase and holds the same key.
  void expect_same_key_under(const char* passphrase) {
    RsaKey key;
    // Stops here when the file does not open, so that a key that was never filled in is not
    // compared.
    ASSERT_TRUE(opens_with(id_, passphrase, &key));
    EXPECT_TRUE(same_numbers(key, shared_key()));
  }
  Shown not_valid() const { return box(id_.string() + " is not a valid key file.", MB_ICONERROR); }
  // Reads the cipher byte straight from the file, without the program's own parser. After a
  // command the tests expect 0 here for an empty passphrase and 3 for any other. at() throws when
  // the file is too short to hold the byte.
  int cipher_on_disk() const { return static_cast<unsigned char>(read_file(id_).at(33)); }
};

// --- Change passphrase ---

TEST_F(Change, PassphraseOfAnUnencryptedFileIsNotAskedFor) {
  // The file is in the clear, so no answer for the old passphrase is scripted.
  save("", "my comment");
  ui_.answer_prompt(texts::new_passphrase, u"new one");
  ui_.answer_prompt(texts::same_passphrase_again, u"new one");
  cmd_change_passphrase();

  // The whole list is compared, so a prompt for the old passphrase or an extra box anywhere would
  // fail the test. The comment is shown before the new passphrase is asked for.
  EXPECT_EQ(ui_.shown, (std::vector<Shown>{box(u"Key has comment 'my comment'", MB_ICONINFORMATION),
                                           prompt(texts::change_passphrase_caption, texts::new_passphrase, true),
                                           prompt(texts::change_passphrase_caption, texts::same_passphrase_again, true),
                                           box(u"Your identification has been saved with the new passphrase.",
                                               MB_ICONINFORMATION)}));
  RsaKey key;
  std::string comment;
  ASSERT_TRUE(opens_with(id_, "new one", &key, &comment));
  // The file opened with an empty passphrase before the command; that it no longer does shows that
  // it was really encrypted.
  EXPECT_FALSE(opens_with(id_, ""));
  EXPECT_EQ(cipher_on_disk(), 3);
  EXPECT_TRUE(same_numbers(key, shared_key()));
  EXPECT_EQ(comment, "my comment");
}

TEST_F(Change, PassphraseAskedOnceAndEmptyNewOneSavesInTheClear) {
  save("old", "");
  // This text is no key line, so any rewrite of the public key file would show. Changing the
  // passphrase must not touch that file.
  write_file(pub_, "left alone\n");
  ui_.answer_prompt(texts::old_passphrase, u"old");
  ui_.answer_prompt(texts::new_passphrase, u"");
  ui_.answer_prompt(texts::same_passphrase_again, u"");
  cmd_change_passphrase();

  EXPECT_EQ(ui_.shown.front(), prompt(texts::change_passphrase_caption, texts::old_passphrase, true));
  // For an encrypted file the comment box comes second, after the passphrase prompt. An empty
  // comment still gets its box, with nothing between the quotes.
  EXPECT_EQ(ui_.shown[1], box(u"Key has comment ''", MB_ICONINFORMATION));
  EXPECT_EQ(ui_.shown.back(), box(u"Your identification has been saved with the new passphrase.", MB_ICONINFORMATION));
  EXPECT_EQ(cipher_on_disk(), 0);
  RsaKey key;
  ASSERT_TRUE(opens_with(id_, "", &key));
  EXPECT_TRUE(same_numbers(key, shared_key()));
  EXPECT_EQ(read_file(pub_), "left alone\n");
}

// Each way out before saving leaves the file byte for byte.
struct StopCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::vector<std::pair<std::u16string, std::u16string>> answers;
  std::u16string cancelled;  // empty: no prompt is cancelled
  std::u16string last_box;
};
// GoogleTest finds this by argument lookup and uses it to print the parameter; otherwise it would
// dump the raw bytes of the struct.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ChangePassphraseStops : public Change, public testing::WithParamInterface<StopCase> {};

TEST_P(ChangePassphraseStops, LeaveTheFileAsItWas) {
  save("old", "c");
  // Taken after save and before the command, so the comparison at the end covers only what the
  // command did.
  std::string before = read_file(id_);
  for (const auto& [p, typed] : GetParam().answers) ui_.answer_prompt(p, typed);
  if (!GetParam().cancelled.empty()) ui_.cancel_prompt(GetParam().cancelled);
  cmd_change_passphrase();
  EXPECT_EQ(ui_.shown.back(), box(GetParam().last_box, MB_ICONERROR));
  EXPECT_EQ(read_file(id_), before);
}

// The cases follow the order of the prompts: each gives the right answers up to one point, then
// cancels or types something wrong there. In "mismatch", "one" and "two" differ, so the command
// ends after the third prompt with nothing saved.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangePassphraseStops,
    testing::Values(
        StopCase{"wrong_old", {{texts::old_passphrase, u"guess"}}, u"", u"Bad passphrase."},
        StopCase{"cancel_old", {}, texts::old_passphrase, u"Canceled by user."},
        StopCase{"cancel_new", {{texts::old_passphrase, u"old"}}, texts::new_passphrase, u"Canceled by user."},
        StopCase{"cancel_again",
                 {{texts::old_passphrase, u"old"}, {texts::new_passphrase, u"n"}},
                 texts::same_passphrase_again,
                 u"Canceled by user."},
        StopCase{
            "mismatch",
            {{texts::old_passphrase, u"old"}, {texts::new_passphrase, u"one"}, {texts::same_passphrase_again, u"two"}},
            u"",
            u"Passphrases do not match.\nTry again"}),
    [](const auto& info) { return std::string(info.param.name); });

// After a wrong passphrase, what was typed is wiped and released before "Bad passphrase."
// shows, not when the user has closed it. A passphrase of a million bytes makes the
// difference plain in the bytes the process holds while the box is up.
TEST_F(Change, WrongPassphraseIsReleasedBeforeBadPassphraseShows) {
  const std::u16string wrong(1 << 20, u'w');
  struct Case {
    Outcome (*command)();
    const char16_t* prompt_text;
  };
  // The two commands ask for the current passphrase with different prompt texts, so each case
  // carries its own.
  for (auto [command, prompt_text] :
       {Case{cmd_change_passphrase, texts::old_passphrase}, Case{cmd_change_comment, texts::passphrase}}) {
    SCOPED_TRACE(utf8(prompt_text));
    save("right", "c");
    ui_.answer_prompt(prompt_text, wrong);
    std::size_t while_shown = 0;
    // Measures the heap at the moment the box is up. The lambda refers to while_shown, a local of
    // this round, so on_box is cleared before the round ends.
    ui_.on_box = [&](const Shown& s) {
      if (s.text == u"Bad passphrase.") while_shown = test::heap_in_use();
    };
    command();
    ui_.on_box = nullptr;
    // The baseline is taken once the command has returned. The test's own string wrong is alive at
    // both measurements and so cancels out.
    std::size_t after = test::heap_in_use();
    // Zero means that the box never came up; the comparison below would then pass without having
    // tested anything.
    ASSERT_NE(while_shown, 0u) << "no \"Bad passphrase.\" box";
    // The margin is 524288 bytes, half of the 1048576 characters typed. A copy still held, even at
    // one byte per character, would exceed it, while small differences between the two
    // measurements do not.
    EXPECT_LT(while_shown, after + (1 << 19)) << "the typed passphrase was still held while the box showed";
  }
}

TEST_F(Change, NotAnIdentityFileIsRefusedByBothCommands) {
  write_file(pub_, "1024 35 221 a public key line\n");
  for (Outcome (*command)() : {cmd_change_passphrase, cmd_change_comment}) {
    ui_.shown.clear();
    use_path(pub_);
    command();
    // Exactly one box and no prompt: the file is refused before a passphrase is asked for.
    EXPECT_EQ(ui_.shown, std::vector<Shown>{box(pub_.string() + " is not a valid key file.", MB_ICONERROR)});
    use_path(dir_ / "missing");
    command();
    // A file that does not exist gets the same message as one of the wrong format. The list was
    // not cleared in between, hence back().
    EXPECT_EQ(ui_.shown.back(), box((dir_ / "missing").string() + " is not a valid key file.", MB_ICONERROR));
  }
}

TEST_F(Change, FailedRewriteKeepsTheOldFileByteForByte) {
  save("old", "c");
  std::string before = read_file(id_);
  ui_.answer_prompt(texts::old_passphrase, u"old");
  ui_.answer_prompt(texts::new_passphrase, u"new");
  ui_.answer_prompt(texts::same_passphrase_again, u"new");
  {
    // 64 bytes is less than the modulus of the 1024-bit key alone, so the new file cannot be
    // written whole. The inner scope lifts the limit before the checks, whose own output could
    // otherwise run into it.
    FileSizeLimit limit(64);
    cmd_change_passphrase();
  }
  EXPECT_EQ(ui_.shown.back(), box("Saving the key failed: " + id_.string() + ": File too large.", MB_ICONERROR));
  EXPECT_EQ(read_file(id_), before);
  // The identity file must be the only entry in the folder; a temporary file left by the failed
  // save would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "a stray file was left";
}

// Files written by another program with each cipher this tool reads.
struct ForeignCase {
  int cipher;
  const char* passphrase;  // "" for cipher 0
};
void PrintTo(const ForeignCase& c, std::ostream* os) { *os << "cipher " << c.cipher; }

class ChangeForeign : public Change, public testing::WithParamInterface<ForeignCase> {
 protected:
  // The base SetUp comes first because it empties identity_path; the foreign file is written and
  // chosen after that. Cipher 0 has an empty passphrase and raises no prompt, so no answer is
  // queued for it.
  void SetUp() override {
    Change::SetUp();
    write_foreign(GetParam().cipher, GetParam().passphrase, "from elsewhere");
    if (*GetParam().passphrase) ui_.answer_prompt(texts::old_passphrase, ansi_to_wide(GetParam().passphrase));
  }
};

TEST_P(ChangeForeign, PassphraseIsRewrittenWith3desAndTheSameKey) {
  ui_.answer_prompt(texts::new_passphrase, u"fresh");
  ui_.answer_prompt(texts::same_passphrase_again, u"fresh");
  cmd_change_passphrase();
  EXPECT_EQ(ui_.shown.back(), box(u"Your identification has been saved with the new passphrase.", MB_ICONINFORMATION));
  // The result is 3 whichever cipher the file came with: 0, 3 or 6.
  EXPECT_EQ(cipher_on_disk(), 3);
  RsaKey key;
  std::string comment;
  ASSERT_TRUE(opens_with(id_, "fresh", &key, &comment));
  EXPECT_TRUE(same_numbers(key, shared_key()));
  EXPECT_EQ(comment, "from elsewhere");
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ChangeForeign,
                         testing::Values(ForeignCase{0, ""}, ForeignCase{3, "their pass"},
                                         ForeignCase{6, "their pass"}),
                         [](const auto& info) { return "cipher" + std::to_string(info.param.cipher); });

TEST_F(Change, BlowfishFileKeepsItsPassphraseUnder3desWhenTheCommentChanges) {
  write_foreign(6, "bf pass", "old");
  ui_.answer_prompt(texts::passphrase, u"bf pass");
  ui_.answer_prompt(texts::new_comment, u"new");
  cmd_change_comment();
  // The cipher of the old file is not carried over: 6 becomes 3, though only the comment was to
  // change. The passphrase stays the one typed to open the file.
  EXPECT_EQ(cipher_on_disk(), 3);
  expect_same_key_under("bf pass");
}

TEST_F(Change, BlowfishFileWithEmptyNewPassphraseIsSavedInTheClear) {
  write_foreign(6, "bf pass", "c");
  ui_.answer_prompt(texts::old_passphrase, u"bf pass");
  ui_.answer_prompt(texts::new_passphrase, u"");
  ui_.answer_prompt(texts::same_passphrase_again, u"");
  cmd_change_passphrase();
  EXPECT_EQ(cipher_on_disk(), 0);
  expect_same_key_under("");
}

// --- Change comment ---

TEST_F(Change, CommentOfAnEncryptedFileKeepsThePassphraseAndRewritesThePublicKey) {
  save("pw", "old words");
  // Two lines, so that the check below also shows that the file is replaced as a whole and not
  // appended to or changed in its first line only.
  write_file(pub_, "stale line\nanother\n");
  ui_.answer_prompt(texts::passphrase, u"pw");
  ui_.answer_prompt(texts::new_comment, u"new words here");
  cmd_change_comment();

  EXPECT_EQ(ui_.shown, (std::vector<Shown>{prompt(texts::change_comment_caption, texts::passphrase, true),
                                           box(u"Key now has comment 'old words'", MB_ICONINFORMATION),
                                           prompt(texts::change_comment_caption, texts::new_comment, false),
                                           box(u"The comment in your key file has been changed.",
                                               MB_ICONINFORMATION)}));
  RsaKey key;
  std::string comment;
  ASSERT_TRUE(opens_with(id_, "pw", &key, &comment));
  EXPECT_FALSE(opens_with(id_, ""));
  EXPECT_EQ(comment, "new words here");
  EXPECT_TRUE(same_numbers(key, shared_key()));
  // The public line holds the size in bits, the exponent, the modulus in decimal and the comment,
  // parted by single spaces.
  EXPECT_EQ(read_file(pub_), "1024 35 " + decimal(shared_key().n.get()) + " new words here\n");
  // After the comment changes, the current path names the public key file, not the identity file
  // the command was started on.
  EXPECT_STREQ(identity_path, pub_.c_str());
}

TEST_F(Change, CommentOfAnUnencryptedFileStaysUnencryptedAndMayBeEmpty) {
  save("", "was here");
  ui_.answer_prompt(texts::new_comment, u"");
  cmd_change_comment();

  EXPECT_EQ(ui_.shown.front(), box(u"Key now has comment 'was here'", MB_ICONINFORMATION));
  EXPECT_EQ(cipher_on_disk(), 0);
  // A value that the file does not hold, so that an empty comment read back differs from one that
  // was never filled in.
  std::string comment = "unset";
  ASSERT_TRUE(opens_with(id_, "", nullptr, &comment));
  EXPECT_EQ(comment, "");
  // The space before the comment stays even when the comment is empty.
  EXPECT_EQ(read_file(pub_), "1024 35 " + decimal(shared_key().n.get()) + " \n");
}

TEST_F(Change, CommentStopsLeaveBothFiles) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::u16string, std::u16string>> answers;
    std::u16string cancelled;
    std::u16string last_box;
  } cases[] = {{"wrong passphrase", {{texts::passphrase, u"nope"}}, u"", u"Bad passphrase."},
               {"cancel passphrase", {}, texts::passphrase, u"Canceled by user."},
               {"cancel comment", {{texts::passphrase, u"pw"}}, texts::new_comment, u"Canceled by user."}};
  // Every round writes both files afresh and clears the list of what was shown, so no case depends
  // on the one before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    save("pw", "c");
    write_file(pub_, "old pub\n");
    std::string before = read_file(id_);
    ui_.shown.clear();
    for (const auto& [p, typed] : c.answers) ui_.answer_prompt(p, typed);
    if (!c.cancelled.empty()) ui_.cancel_prompt(c.cancelled);
    cmd_change_comment();
    EXPECT_EQ(ui_.shown.back(), box(c.last_box, MB_ICONERROR));
    EXPECT_EQ(read_file(id_), before);
    EXPECT_EQ(read_file(pub_), "old pub\n");
  }
}

// A comment too long for its 8-bit form is asked again in the same prompt; the second
// text is the one saved, in both files.
TEST_F(Change, TooLongCommentIsTypedAgainAndTheSecondTextIsSaved) {
  save("", "old");
  ui_.on_dialog(IDD_PROMPT, [this](ScriptedDialog& d) {
    // 400 euro signs take 3 bytes each in UTF-8, 1200 in all, over the 1023 bytes that the next
    // test shows still fit.
    d.set_text(IDC_PROMPT_INPUT, std::u16string(400, u'\u20AC'));  // 1200 bytes
    d.press(ui::IDOK);
    // The refused OK leaves the dialog open. The error box belongs to the prompt itself, hence its
    // handle as the owner.
    EXPECT_FALSE(d.ended());
    EXPECT_EQ(ui_.shown.back(), Shown::box(d.handle(), u"The text is too long.", u"QV-keygen", MB_ICONERROR));
    d.set_text(IDC_PROMPT_INPUT, u"second try");
    d.press(ui::IDOK);
  });
  cmd_change_comment();
  EXPECT_EQ(ui_.shown.back(), box(u"The comment in your key file has been changed.", MB_ICONINFORMATION));
  std::string comment;
  ASSERT_TRUE(opens_with(id_, "", nullptr, &comment));
  EXPECT_EQ(comment, "second try");
  EXPECT_EQ(read_file(pub_), "1024 35 " + decimal(shared_key().n.get()) + " second try\n");
}

TEST_F(Change, CommentOfExactly1023BytesIsSavedWhole) {
  save("", "old");
  std::string full;
  // These three bytes are the euro sign in UTF-8; 341 of them make 341 * 3 = 1023 bytes, the
  // length under test.
  for (int k = 0; k < 341; ++k) full += "\xE2\x82\xAC";
  ASSERT_EQ(full.size(), 1023u);
  ui_.answer_prompt(texts::new_comment, std::u16string(341, u'\u20AC'));
  cmd_change_comment();
  std::string comment;
  ASSERT_TRUE(opens_with(id_, "", nullptr, &comment));
  EXPECT_EQ(comment, full);
  EXPECT_EQ(read_file(pub_), "1024 35 " + decimal(shared_key().n.get()) + " " + full + "\n");
}

// A passphrase longer than any buffer of the prompt is taken whole, not its first 1023 bytes.
TEST_F(Change, PassphraseOf1200BytesIsTakenWhole) {
  save("", "c");
  std::string whole;
  for (int k = 0; k < 1200; ++k) whole += static_cast<char>('a' + k % 26);
  const std::u16string typed = ansi_to_wide(whole.c_str());
  ui_.answer_prompt(texts::new_passphrase, typed);
  ui_.answer_prompt(texts::same_passphrase_again, typed);
  cmd_change_passphrase();
  EXPECT_EQ(ui_.shown.back(), box(u"Your identification has been saved with the new passphrase.", MB_ICONINFORMATION));
  expect_same_key_under(whole.c_str());
  // Guards against a passphrase cut both when saving and when opening: the check above would still
  // pass then, but the first 1023 bytes would open the file too.
  EXPECT_FALSE(opens_with(id_, whole.substr(0, 1023).c_str()));

  // Second run, with the long text now typed as the old passphrase: that prompt must take it whole
  // as well, or the file would not open.
  ui_.answer_prompt(texts::old_passphrase, typed);
  ui_.answer_prompt(texts::new_passphrase, u"");
  ui_.answer_prompt(texts::same_passphrase_again, u"");
  cmd_change_passphrase();
  expect_same_key_under("");
}

}  // namespace
}  // namespace qvk
