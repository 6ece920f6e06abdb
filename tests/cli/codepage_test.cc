// SPDX-License-Identifier: BSD-2-Clause
// qv-keygen-cli with keys written elsewhere in Windows code pages, writing for them with
// --encoding, and on a terminal whose character set is not UTF-8. Files are written and read
// back by the reference of the file format, the bytes given by the iconv program.
#include <sys/wait.h>

#include <cstdlib>

#include "cli_fixture.h"
#include "support/code_pages.h"

namespace qvk {
namespace {

using test::CodePageCase;
using test::code_page_cases;

using Lines = std::vector<std::string>;
using test::in_code_page;

using CodePageCli = CliTest;

class ForeignCodePageCli : public CodePageCli, public testing::WithParamInterface<std::tuple<CodePageCase, int>> {
 protected:
  void SetUp() override {
    CodePageCli::SetUp();
    raw_passphrase_ = in_code_page(c().passphrase, c().code_page);
    raw_comment_ = in_code_page(c().comment, c().code_page);
    write_identity(std::get<1>(GetParam()), raw_passphrase_, raw_comment_);
    before_ = read_file(id_);
  }
  const CodePageCase& c() const { return std::get<0>(GetParam()); }
  // The C locale: its code page is 1252, the others are found by trying them.
  test::ChildResult run_c(const std::vector<std::string>& args, const std::string& input) {
    return run_with({"LC_ALL=C"}, args, input);
  }
  std::string raw_passphrase_, raw_comment_, before_;
};

TEST_P(ForeignCodePageCli, PassphraseOpensWithTheTextTypedAndSavesTheNewUtf8Bytes) {
  test::ChildResult r = run_c({"passphrase", id}, c().passphrase + std::string("\nnový €\nnový €\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out), (Lines{std::string("Key has comment '") + c().comment + "'",
                                    "Your identification has been saved with the new passphrase."}));
  std::optional<test::OpenedIdentity> file = open(id_, "nový €");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->comment, raw_comment_);
  EXPECT_EQ(BN_cmp(file->key.p.get(), some_key(0).p.get()), 0);
}

TEST_P(ForeignCodePageCli, CommentKeepsTheBytesThatOpenedTheFile) {
  test::ChildResult r = run_c({"comment", id}, c().passphrase + std::string("\nnow on Linux\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out), (Lines{std::string("Key now has comment '") + c().comment + "'",
                                    "The comment in your key file has been changed."}));
  std::optional<test::OpenedIdentity> file = open(id_, raw_passphrase_);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->comment, "now on Linux");
  EXPECT_EQ(read_file(pub_), key_line(some_key(0), "now on Linux"));
}

TEST_P(ForeignCodePageCli, WrongPassphraseIsRefusedAndTheFileStays) {
  for (const char* command : {"passphrase", "comment"}) {
    test::ChildResult r = run_c({command, id}, c().passphrase + std::string("!\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_of(r.err).back(), "qv-keygen-cli: " + id + ": Bad passphrase.");
    EXPECT_EQ(read_file(id_), before_);
  }
}

// Its comment, stored in the code page, is shown decoded; public writes the stored bytes.
TEST_P(ForeignCodePageCli, PublicWritesTheStoredBytesAndFingerprintShowsThemDecoded) {
  test::ChildResult pub = run_c({"public", id}, "");
  EXPECT_EQ(pub.status, 0) << pub.err;
  EXPECT_EQ(pub.out, key_line(some_key(0), raw_comment_));
}

INSTANTIATE_TEST_SUITE_P(Table, ForeignCodePageCli,
                         testing::Combine(testing::ValuesIn(code_page_cases), testing::Values(3, 6)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).code_page) +
                                  (std::get<1>(info.param) == 3 ? "_3des" : "_blowfish");
                         });

// ru_RU.UTF-8 is not installed here: the code page is read from the locale's name alone.
TEST_F(CodePageCli, UnderARussianLocaleACp1251CommentIsShownInCyrillic) {
  const std::string raw = in_code_page("Ключ Юры", "CP1251");
  write_identity(0, "", raw);
  write_file(dir_ / "keys.pub", key_line(some_key(0), raw));
  for (const std::string& file : {id, (dir_ / "keys.pub").string()}) {
    test::ChildResult r = run_with({"LANG=ru_RU.UTF-8"}, {"fingerprint", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1024 " + fingerprint(some_key(0)) + " Ключ Юры\n");
  }
  test::ChildResult pub = run_with({"LANG=ru_RU.UTF-8"}, {"public", id});
  EXPECT_TRUE(pub.out.ends_with(" " + raw + "\n")) << pub.out;
  // Under the C locale the same bytes read as CP1252.
  test::ChildResult c = run_with({"LC_ALL=C"}, {"fingerprint", id});
  EXPECT_EQ(c.out, "1024 " + fingerprint(some_key(0)) + " " + *test::iconv_program(raw, "CP1252", "UTF-8") + "\n");
}

TEST_F(CodePageCli, GenerateWithEncodingStoresTheCodePagesBytes) {
  const std::string pass = "Grüße€", comment = "Jürgen's key";
  test::ChildResult r = run_with({}, {"generate", "--encoding", "CP1252", id}, pass + "\n" + pass + "\n" + comment + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::optional<test::OpenedIdentity> file = open(id_, in_code_page(pass, "CP1252"));
  ASSERT_TRUE(file.has_value()) << "does not open with the CP1252 bytes";
  EXPECT_EQ(file->comment, in_code_page(comment, "CP1252"));
  EXPECT_FALSE(open(id_, pass).has_value());
  EXPECT_EQ(read_file(pub_), key_line(file->key, in_code_page(comment, "CP1252")));
  EXPECT_TRUE(lines_of(r.out).back().ends_with(" " + comment)) << r.out;
  // The tool itself opens it with the text typed, and shows the comment as typed.
  test::ChildResult again = run_with({}, {"passphrase", id}, pass + "\n");
  EXPECT_EQ(lines_of(again.out).front(), "Key has comment '" + comment + "'");
}

TEST_F(CodePageCli, PassphraseAndCommentWithEncodingStoreOnlyWhatTheyChange) {
  write_identity(3, "old", "kept");
  test::ChildResult r = run_with({}, {"--encoding=cp1251", "passphrase", id}, "old\nпароль\nпароль\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::optional<test::OpenedIdentity> file = open(id_, in_code_page("пароль", "CP1251"));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->comment, "kept");
  r = run_with({}, {"comment", "--encoding", "CP1251", id}, "пароль\nКлюч Юры\n");
  ASSERT_EQ(r.status, 0) << r.err;
  file = open(id_, in_code_page("пароль", "CP1251"));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->comment, in_code_page("Ключ Юры", "CP1251"));
  EXPECT_EQ(read_file(pub_), key_line(some_key(0), in_code_page("Ключ Юры", "CP1251")));
}

TEST_F(CodePageCli, UnknownEncodingOrOneForACommandWithoutTextsIsAUsageError) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  for (const Case& c : std::vector<Case>{
           {{"--encoding", "KOI8-R", "generate", id}, "--encoding takes UTF-8 or a Windows code page: CP874, CP932, CP936, CP949, CP950, CP1250 to CP1258, not 'KOI8-R'"},
           {{"passphrase", "--encoding=CP437", id}, "--encoding takes UTF-8 or a Windows code page: CP874, CP932, CP936, CP949, CP950, CP1250 to CP1258, not 'CP437'"},
           {{"comment", id, "--encoding"}, "option '--encoding' needs a code page"},
           {{"--encoding", "CP1251", "check", id},
            "--encoding is an option of generate, passphrase, comment, fingerprint and public only"}}) {
    SCOPED_TRACE(c.problem);
    test::ChildResult r = run_with({}, c.args, "pw\npw\ncomment\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines_of(r.err), (Lines{"qv-keygen-cli: " + c.problem,
                                      "qv-keygen-cli: Try 'qv-keygen-cli --help' for more information."}));
    EXPECT_FALSE(std::filesystem::exists(id_));
  }
}

// Typed text can be checked only once it is read: a passphrase with no form is told at once
// and, from a pipe, the command ends (the next line is no passphrase); a comment is refused at
// its prompt, as one with control characters. Every question comes before the key is made.
TEST_F(CodePageCli, TextWithNoFormInTheEncodingIsRefusedAndNothingIsWritten) {
  test::ChildResult pass = run_with({}, {"generate", "--encoding", "CP1252", id}, "пароль\nпароль\nc\n");
  const std::string first = "Passphrase (empty for no passphrase): ",
                    no_form = "qv-keygen-cli: The passphrase cannot be written in the chosen encoding.";
  EXPECT_EQ(pass.status, 1);
  EXPECT_EQ(lines_of(pass.err), (Lines{first, no_form}));
  test::ChildResult comment = run_with({}, {"generate", "--encoding", "CP1252", id}, "pw\npw\nКлюч\n");
  EXPECT_EQ(comment.status, 1);
  EXPECT_EQ(lines_of(comment.err), (Lines{first, "Same passphrase again: ", "Comment: ",
                                          "qv-keygen-cli: The text cannot be written in the chosen encoding.",
                                          "Comment: ", "qv-keygen-cli: The input has ended."}));
  EXPECT_FALSE(std::filesystem::exists(id_));
  EXPECT_FALSE(std::filesystem::exists(pub_));
}

// A locale in ISO-8859-1, made for the test with localedef: what is typed is taken in it, and
// what is shown is written in it.
class Latin1Terminal : public CodePageCli {
 protected:
  static void SetUpTestSuite() {
    CliTest::SetUpTestSuite();
    locales_ = new TempFolder;
    made_ = make_latin1_locale(locales_->path());
  }
  static void TearDownTestSuite() {
    delete locales_;
    locales_ = nullptr;
    CliTest::TearDownTestSuite();
  }
  void SetUp() override {
    CodePageCli::SetUp();
    if (!made_) GTEST_SKIP() << "localedef could not make de_DE.ISO-8859-1 (package locales)";
  }
  std::vector<std::string> latin1() const { return {"LOCPATH=" + locales_->path().string(), "LC_ALL=de_DE.ISO-8859-1"}; }

  inline static TempFolder* locales_ = nullptr;
  inline static bool made_ = false;
};

TEST_F(Latin1Terminal, TypedTextIsTakenInTheLocalesCharacterSetAndShownInIt) {
  const std::string pass = in_code_page("Grüße", "ISO-8859-1"), comment = in_code_page("Jürgen", "ISO-8859-1");
  test::ChildResult r = run_with(latin1(), {"generate", id}, pass + "\n" + pass + "\n" + comment + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::optional<test::OpenedIdentity> file = open(id_, "Grüße");
  ASSERT_TRUE(file.has_value()) << "not saved under the UTF-8 of what was typed";
  EXPECT_EQ(file->comment, "Jürgen");
  EXPECT_TRUE(lines_of(r.out).back().ends_with(" " + comment)) << r.out;
  // A comment stored in UTF-8 is shown in the terminal's set; what the set lacks as '?'.
  write_identity(0, "", "Jürgen €");
  test::ChildResult shown = run_with(latin1(), {"fingerprint", id});
  EXPECT_EQ(shown.out, "1024 " + fingerprint(some_key(0)) + " " + in_code_page("Jürgen ?", "ISO-8859-1") + "\n");
}

}  // namespace
}  // namespace qvk
