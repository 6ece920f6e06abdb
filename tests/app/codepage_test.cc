// SPDX-License-Identifier: BSD-2-Clause
// Keys written elsewhere from passphrase and comment bytes in a Windows code page, opened with
// the passphrase typed here as UTF-8; the files are written and read back by the reference
// of the file format, the bytes given by the iconv program.
#include "command_fixture.h"
#include "support/code_pages.h"
#include "support/identity_reference.h"

namespace qvk {
namespace {

using test::CodePageCase;
using test::code_page_cases;

using ui::MB_ICONERROR;
using ui::MB_ICONINFORMATION;

// Each case of text and code page is run with each cipher number. SetUp writes a key file whose
// passphrase and comment are code page bytes; the tests type the same text as UTF-16, run a
// command and look at which bytes open the file afterwards.
class ForeignCodePage : public CommandTest, public testing::WithParamInterface<std::tuple<CodePageCase, int>> {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    const auto& [c, cipher] = GetParam();
    raw_passphrase_ = test::in_code_page(c.passphrase, c.code_page);
    raw_comment_ = test::in_code_page(c.comment, c.code_page);
    // Were the two byte strings equal, the UTF-8 bytes would open the file at once and the test
    // would pass without any code page being tried.
    ASSERT_NE(raw_passphrase_, c.passphrase) << "the case must differ from UTF-8";
    test::Bytes file = test::identity_file(cipher, raw_passphrase_, shared_key(), raw_comment_);
    before_ = std::string(file.begin(), file.end());
    write_file(id_, before_);
    use_path(id_);
  }
  const CodePageCase& c() const { return std::get<0>(GetParam()); }
  std::u16string typed() const { return ansi_to_wide(c().passphrase); }
  // Takes the passphrase as bytes and converts nothing, so the caller picks the encoding under
  // test.
  std::optional<test::OpenedIdentity> open(const std::string& passphrase) const {
    std::string bytes = read_file(id_);
    return test::open_identity(test::Bytes(bytes.begin(), bytes.end()), passphrase);
  }

  // The locale's code page is 1252: the other pages are found by trying them.
  test::ScopedEnv locale_{test::only_locale("C.UTF-8")};
  std::string raw_passphrase_, raw_comment_, before_;
};

TEST_P(ForeignCodePage, ChangePassphraseOpensWithTheTextTypedAndSavesItsNewUtf8Bytes) {
  ui_.answer_prompt(texts::old_passphrase, typed());
  ui_.answer_prompt(texts::new_passphrase, u"nový klíč €");
  ui_.answer_prompt(texts::same_passphrase_again, u"nový klíč €");
  cmd_change_passphrase();

  // The passphrase prompt is entry 0 and the comment box entry 1; a command that stops early would
  // leave nothing to index.
  ASSERT_GE(ui_.shown.size(), 2u);
  EXPECT_EQ(ui_.shown[1], box(std::string("Key has comment '") + c().comment + "'", MB_ICONINFORMATION));
  EXPECT_EQ(ui_.shown.back(), box(u"Your identification has been saved with the new passphrase.", MB_ICONINFORMATION));
  std::optional<test::OpenedIdentity> opened = open("nový klíč €");
  ASSERT_TRUE(opened.has_value());
  // The box above shows the comment decoded, while the file must still hold the original code page
  // bytes.
  EXPECT_EQ(opened->comment, raw_comment_) << "the comment is kept byte for byte";
  EXPECT_EQ(BN_cmp(opened->key.n.get(), shared_key().n.get()), 0);
  EXPECT_EQ(BN_cmp(opened->key.p.get(), shared_key().p.get()), 0);
  EXPECT_FALSE(open(raw_passphrase_).has_value());
}

TEST_P(ForeignCodePage, ChangeCommentKeepsTheBytesThatOpenedTheFile) {
  // Old content in the .pub file, so that the check of its line at the end can pass only if the
  // command rewrote it.
  write_file(pub_, "stale\n");
  ui_.answer_prompt(texts::passphrase, typed());
  ui_.answer_prompt(texts::new_comment, u"moved to Linux");
  cmd_change_comment();

  ASSERT_GE(ui_.shown.size(), 2u);
  EXPECT_EQ(ui_.shown[1], box(std::string("Key now has comment '") + c().comment + "'", MB_ICONINFORMATION));
  EXPECT_EQ(ui_.shown.back(), box(u"The comment in your key file has been changed.", MB_ICONINFORMATION));
  std::optional<test::OpenedIdentity> opened = open(raw_passphrase_);
  ASSERT_TRUE(opened.has_value()) << "no longer opens with the " << c().code_page << " bytes";
  EXPECT_EQ(opened->comment, "moved to Linux");
  // The UTF-8 form of the same passphrase must fail, which shows that the save did not quietly
  // re-encode it.
  EXPECT_FALSE(open(c().passphrase).has_value());
  std::string line = read_file(pub_);
  EXPECT_TRUE(line.ends_with(" moved to Linux\n")) << line;
}

TEST_P(ForeignCodePage, WrongPassphraseIsRefusedByBothCommandsAndTheFileStays) {
  struct Case {
    Outcome (*command)();
    const char16_t* prompt_text;
  };
  for (auto [command, prompt_text] :
       {Case{cmd_change_passphrase, texts::old_passphrase}, Case{cmd_change_comment, texts::passphrase}}) {
    // Without this, back() could still be the box of the command before. Both rounds can share one
    // file because a refused passphrase leaves it unchanged.
    ui_.shown.clear();
    ui_.answer_prompt(prompt_text, typed() + u"x");
    command();
    EXPECT_EQ(ui_.shown.back(), box(u"Bad passphrase.", MB_ICONERROR));
    EXPECT_EQ(read_file(id_), before_);
  }
}

// GoogleTest wants unique test names of letters, digits and underscores, so a code page may stand
// only once in the table and its name must fit that alphabet.
INSTANTIATE_TEST_SUITE_P(Table, ForeignCodePage,
                         testing::Combine(testing::ValuesIn(code_page_cases), testing::Values(3, 6)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).code_page) +
                                  (std::get<1>(info.param) == 3 ? "_3des" : "_blowfish");
                         });

class StoredText : public CommandTest {};

// The locale names Russian, not installed: its code page is read from the name alone.
TEST_F(StoredText, ShowFingerprintShowsACp1251CommentInCyrillicUnderARussianLocale) {
  // LC_ALL and LC_CTYPE take precedence over LANG, so a value in either would decide the locale
  // instead.
  test::ScopedEnv env({{"LC_ALL", nullptr}, {"LC_CTYPE", nullptr}, {"LANG", "ru_RU.UTF-8"}});
  test::Bytes file = test::identity_file(0, "", shared_key(), test::in_code_page("Ключ Юры", "CP1251"));
  write_file(id_, std::string(file.begin(), file.end()));
  write_file(pub_, "1024 35 " + decimal(shared_key().n.get()) + " " + test::in_code_page("Ключ Юры", "CP1251") + "\n");
  for (const auto& path : {id_, pub_}) {
    ui_.shown.clear();
    use_path(path);
    cmd_show_fingerprint();
    ASSERT_EQ(ui_.shown.size(), 1u);
    EXPECT_TRUE(ui_.shown[0].text.ends_with(u"\nКлюч Юры")) << utf8(ui_.shown[0].text.c_str());
  }
}

// What could reorder or break a message is blanked in a comment and in a path, as Show
// fingerprint blanks a comment; the path, so changed, is quoted.
TEST_F(StoredText, CommentsAndPathsInMessagesHaveTheirControlCharactersAsSpaces) {
  // U+202E and U+2066 change the direction of text. Each of them, like the tab, becomes one space:
  // "yek\tkey" turns into "yek key".
  test::Bytes file = test::identity_file(0, "", shared_key(), "evil\u202Eyek\tkey\u2066x");
  write_file(id_, std::string(file.begin(), file.end()));
  use_path(id_);
  // Cancelling ends the command after its first box with the file as it was, ready for the next
  // command.
  ui_.cancel_prompt(texts::new_passphrase);
  cmd_change_passphrase();
  EXPECT_EQ(ui_.shown.front(), box(u"Key has comment 'evil yek key x'", MB_ICONINFORMATION));
  ui_.shown.clear();
  ui_.cancel_prompt(texts::new_comment);
  cmd_change_comment();
  EXPECT_EQ(ui_.shown.front(), box(u"Key now has comment 'evil yek key x'", MB_ICONINFORMATION));

  // ESC ]0;x BEL would set a terminal's title. Only ESC and BEL are blanked, so "b\x1b]0;x\a"
  // becomes "b ]0;x " with a space at its end.
  const std::string odd = (dir_ / "a\u202Eb\x1b]0;x\a").string();
  const std::string blanked = "'" + (dir_ / "a b ]0;x ").string() + "'";
  use_path(odd);
  for (Outcome (*command)() : {cmd_change_passphrase, cmd_change_comment, cmd_show_fingerprint}) {
    ui_.shown.clear();
    command();
    EXPECT_EQ(ui_.shown, std::vector<Shown>{box(blanked + " is not a valid key file.", MB_ICONERROR)});
  }
  // A folder in the way makes Generate fail with a system reason, the other kind of message that
  // holds the path.
  std::filesystem::create_directory(odd);
  ui_.shown.clear();
  cmd_generate_key();
  EXPECT_EQ(ui_.shown,
            std::vector<Shown>{box("Saving the key failed: " + blanked + ": Is a directory.", MB_ICONERROR)});
}

}  // namespace
}  // namespace qvk
