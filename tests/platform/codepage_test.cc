// SPDX-License-Identifier: BSD-2-Clause
#include "platform/codepage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "support/code_pages.h"
#include "support/memory.h"

namespace qvk {
namespace {

using test::in_code_page;
using test::iconv_program;
using test::in_writable_memory;

// The default ANSI code pages of Microsoft's table of locales (LOCALE_IDEFAULTANSICODEPAGE).
struct LocaleCase {
  // Given both directly to the function and through the environment.
  const char* name;
  int code_page;
};
// GoogleTest finds this by argument-dependent lookup and shows the locale's name in failures
// instead of the raw bytes of the struct.
void PrintTo(const LocaleCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class LocaleCodePage : public testing::TestWithParam<LocaleCase> {};

TEST_P(LocaleCodePage, IsWindowssPageForTheLanguage) {
  // The name is checked twice, first as an argument and then as the process's locale, so that both
  // ways in must agree on the page.
  EXPECT_EQ(code_page_of_locale(GetParam().name), GetParam().code_page);
  // Has to stay alive until the check below is done, since that one reads the environment.
  test::ScopedEnv env(test::only_locale(GetParam().name));
  EXPECT_EQ(locale_code_page(), GetParam().code_page);
}

// The charset after the dot does not decide: ja_JP.eucJP still gives 932. The modifier and the
// country can: sr_RS is 1251 but sr_RS@latin 1250, zh_CN is 936 but zh_TW 950. A language not in
// the table, such as xx_YY, gives 1252.
INSTANTIATE_TEST_SUITE_P(
    Table, LocaleCodePage,
    testing::Values(LocaleCase{"ru_RU.UTF-8", 1251}, LocaleCase{"uk_UA", 1251}, LocaleCase{"bg_BG.CP1251", 1251},
                    LocaleCase{"sr_RS", 1251}, LocaleCase{"sr_RS@latin", 1250}, LocaleCase{"pl_PL.ISO-8859-2", 1250},
                    LocaleCase{"cs_CZ.UTF-8", 1250}, LocaleCase{"hu_HU", 1250}, LocaleCase{"el_GR.UTF-8", 1253},
                    LocaleCase{"tr_TR", 1254}, LocaleCase{"az_AZ", 1254}, LocaleCase{"uz_UZ@cyrillic", 1251},
                    LocaleCase{"he_IL.UTF-8", 1255}, LocaleCase{"ar_EG", 1256}, LocaleCase{"fa_IR", 1256},
                    LocaleCase{"lt_LT", 1257}, LocaleCase{"lv_LV", 1257}, LocaleCase{"et_EE", 1257},
                    LocaleCase{"vi_VN", 1258}, LocaleCase{"th_TH.UTF-8", 874}, LocaleCase{"ja_JP.eucJP", 932},
                    LocaleCase{"ja", 932}, LocaleCase{"zh_CN.GB18030", 936}, LocaleCase{"zh_SG", 936},
                    LocaleCase{"zh_TW.UTF-8", 950}, LocaleCase{"zh_HK.BIG5-HKSCS", 950}, LocaleCase{"ko_KR.EUC-KR", 949},
                    LocaleCase{"de_DE.ISO-8859-1", 1252}, LocaleCase{"en_US.UTF-8", 1252}, LocaleCase{"sq_AL", 1252},
                    LocaleCase{"C", 1252}, LocaleCase{"POSIX", 1252}, LocaleCase{"C.UTF-8", 1252},
                    LocaleCase{"xx_YY", 1252}));

// The order is the one POSIX sets for the character type category. An empty variable is passed
// over like a missing one: with LC_ALL empty, ru_RU in LC_CTYPE decides and gives 1251.
TEST(LocaleCodePage, TakesLcAllThenLcCtypeThenLangTheFirstSetAndNotEmpty) {
  struct Case {
    const char *all, *ctype, *lang;
    int code_page;
  };
  for (Case c : {Case{"ja_JP", "ru_RU", "el_GR", 932}, Case{"", "ru_RU", "el_GR", 1251},
                 Case{nullptr, nullptr, "el_GR", 1253}, Case{"", "", "", 1252}, Case{nullptr, nullptr, nullptr, 1252}}) {
    // Made anew in each pass, so that no case sees the variables of the one before.
    test::ScopedEnv env({{"LC_ALL", c.all}, {"LC_CTYPE", c.ctype}, {"LANG", c.lang}});
    EXPECT_EQ(locale_code_page(), c.code_page) << (c.all ? c.all : "-") << " " << (c.ctype ? c.ctype : "-");
  }
}

// A result of 0 means that the name is no known page. The whole name has to match: CP12520 starts
// like CP1252 but gives 0, as do a bare CP and CP-1252, while case and the prefix may vary.
TEST(CodePageByName, KnowsTheAnsiPagesAndUtf8Only) {
  struct Case {
    const char* name;
    int code_page;
  };
  for (Case c : {Case{"CP1252", 1252}, Case{"cp932", 932}, Case{"Windows-1251", 1251}, Case{"1250", 1250},
                 Case{"CP874", 874}, Case{"UTF-8", code_page_utf8}, Case{"utf8", code_page_utf8}, Case{"CP437", 0},
                 Case{"KOI8-R", 0}, Case{"CP12520", 0}, Case{"CP", 0}, Case{"", 0}, Case{"CP-1252", 0}}) {
    EXPECT_EQ(code_page_by_name(c.name), c.code_page) << c.name;
  }
  // The way back gives one fixed spelling, which the tests below hand to iconv as a charset name.
  EXPECT_EQ(code_page_name(1251), "CP1251");
  EXPECT_EQ(code_page_name(code_page_utf8), "UTF-8");
}

// Texts and the code pages they have forms in, the bytes as the iconv program gives them.
struct TextCase {
  const char* utf8;
  int code_page;
  // True only if every character of the text exists in the page; one missing character denies the
  // whole text a form.
  bool has_form;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.utf8 << " in " << c.code_page; }

class Encode : public testing::TestWithParam<TextCase> {};

// The plain and the secret encoder must agree with each other and with the iconv program, which
// also checks the table's own has_form column.
TEST_P(Encode, GivesIconvsBytesOrNothing) {
  const TextCase& c = GetParam();
  std::string name = code_page_name(c.code_page);
  // Filled beforehand to show that a refusal empties the string: a caller must not find old
  // content there.
  std::string out = "stale";
  ASSERT_EQ(encode_in_code_page(c.utf8, c.code_page, out), c.has_form);
  SecretText secret = encode_secret_in_code_page(c.utf8, c.code_page);
  ASSERT_EQ(secret != nullptr, c.has_form);
  // Tests the expectation itself: if iconv judged the text differently, the table would be wrong
  // and not the encoder.
  EXPECT_EQ(iconv_program(c.utf8, "UTF-8", name).has_value(), c.has_form);
  if (!c.has_form) {
    EXPECT_EQ(out, "");
    return;
  }
  EXPECT_EQ(out, in_code_page(c.utf8, name));
  EXPECT_EQ(secret.get(), out);
  // The way back must give the same text, so no character was replaced by a similar one on the
  // way.
  EXPECT_EQ(decode_from_code_page(out.c_str(), c.code_page), c.utf8);
}

// Cyrillic has a form in the Japanese page 932 too, so a page's language does not limit its texts.
// The empty text has a form that is itself empty, so only the return value tells success from
// refusal.
INSTANTIATE_TEST_SUITE_P(
    Table, Encode,
    testing::Values(TextCase{"Grüße€", 1252, true}, TextCase{"Grüße€", 1250, true}, TextCase{"Grüße€", 1251, false},
                    TextCase{"Zażółć gęślą", 1250, true}, TextCase{"Zażółć gęślą", 1252, false},
                    TextCase{"пароль", 1251, true}, TextCase{"пароль", 932, true}, TextCase{"пароль", 1252, false},
                    TextCase{"κωδικός", 1253, true}, TextCase{"パスワード", 932, true}, TextCase{"パスワード", 950, false},
                    TextCase{"ascii only", 874, true}, TextCase{"", 1252, true}));

TEST(Decode, AByteThatIsNoCharacterGivesAReplacementAndTheRestStays) {
  // 0x98 is the one byte CP1251 leaves without a character; 0x81 one of CP1252's five.
  EXPECT_EQ(iconv_program("\x98", "CP1251", "UTF-8"), std::nullopt);
  // 0xCF and 0xF0 are П and р in CP1251. The bad byte between them becomes one U+FFFD, and
  // decoding goes on right after it.
  EXPECT_EQ(decode_from_code_page("\xcf\x98\xf0", 1251), "П\uFFFDр");
  EXPECT_EQ(decode_from_code_page("a\x81z", 1252), "a\uFFFDz");
  // A lead byte of CP932 at the end, without its second byte.
  EXPECT_EQ(decode_from_code_page("\x83p\x83", 932), "パ\uFFFD");
}

// The bytes themselves decide: Ключ starts with 0xCA 0xEB in CP1251, which is not valid UTF-8, so
// the page is used. Valid UTF-8 is kept whatever page is given.
TEST(ReadableText, KeepsUtf8AndDecodesAnythingElse) {
  std::string cp1251 = in_code_page("Ключ Юры", "CP1251");
  EXPECT_EQ(readable_text(cp1251.c_str(), 1251), "Ключ Юры");
  EXPECT_EQ(readable_text("Ключ Юры", 1251), "Ключ Юры");
  EXPECT_EQ(readable_text(in_code_page("Jürgen", "CP1252").c_str(), 1252), "Jürgen");
}

TEST(PassphraseForms, TypedFirstThenTheLocalesPageThenEachOtherDistinctFormOnce) {
  test::ScopedEnv env(test::only_locale("ru_RU.UTF-8"));
  const std::string typed = "Grüße€";
  std::vector<PassphraseForm> forms = passphrase_forms(typed.c_str());
  ASSERT_GE(forms.size(), 2u);
  EXPECT_EQ(forms[0].bytes.get(), typed);
  EXPECT_EQ(forms[0].code_page, code_page_utf8);
  // Cyrillic CP1251 has no ü: the first code page form is the next one that has.
  EXPECT_EQ(forms[1].code_page, 1250);
  // The expected forms are worked out apart from the tested code, by running the iconv program for
  // each page.
  std::vector<std::string> expected{typed};
  for (int page : ansi_code_pages) {
    std::optional<std::string> bytes = iconv_program(typed, "UTF-8", code_page_name(page));
    // Pages often share a form: in both 1250 and 1252 the text is 47 72 FC DF 65 80, so it may be
    // listed only once.
    if (bytes && std::find(expected.begin(), expected.end(), *bytes) == expected.end()) expected.push_back(*bytes);
  }
  std::vector<std::string> got;
  for (const PassphraseForm& f : forms) {
    got.push_back(f.bytes.get());
    // The page stored with a form has to be one that really gives these bytes, not just any page
    // of the list.
    if (f.code_page != code_page_utf8) {
      EXPECT_EQ(f.bytes.get(), in_code_page(typed, code_page_name(f.code_page)));
    }
  }
  // Both lists are sorted, as only the first two places are fixed by this test. Nothing is removed
  // from the forms received, so a duplicate among them still makes the comparison fail.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> sorted = got;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, expected);
}

TEST(PassphraseForms, LocalesPageComesSecondAndAsciiHasOneForm) {
  for (auto [locale, page] : {std::pair{"ru_RU.UTF-8", 1251}, std::pair{"ja_JP.UTF-8", 932},
                              std::pair{"el_GR", 1253}}) {
    test::ScopedEnv env(test::only_locale(locale));
    std::vector<PassphraseForm> forms = passphrase_forms("пароль");
    // CP1253 has no Cyrillic letters, so the Greek locale needs a text that has a form in its
    // page.
    if (page == 1253) forms = passphrase_forms("κωδικός");
    ASSERT_GE(forms.size(), 2u) << locale;
    EXPECT_EQ(forms[1].code_page, page) << locale;
  }
  // ASCII characters have the same bytes in each of these pages, so every other form would repeat
  // the typed one.
  EXPECT_EQ(passphrase_forms("plain ascii").size(), 1u);
  EXPECT_EQ(passphrase_forms("").size(), 1u);
}

// An ASCII passphrase is tried in one form only, with no conversion: that holds because the
// iconv program writes every ASCII character alike in each ANSI code page.
TEST(PassphraseForms, AsciiIsTheSameInEveryAnsiCodePage) {
  std::string ascii;
  for (int c = 1; c < 0x80; ++c) ascii += static_cast<char>(c);
  for (int page : ansi_code_pages) EXPECT_EQ(in_code_page(ascii, "CP" + std::to_string(page)), ascii) << page;
  std::vector<PassphraseForm> forms = passphrase_forms(ascii.c_str());
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_STREQ(forms[0].bytes.get(), ascii.c_str());
}

// UTF-8 text as UCS-4 in this machine's (little-endian) order, each byte XOR-ed with 0x5A: built
// by hand and never held in the clear.
std::string masked_ucs4(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    auto lead = static_cast<unsigned char>(utf8[i]);
    // The lead byte tells the length, and the input must be valid UTF-8. С is D0 A1: 0xD0 is below
    // 0xE0, so n is 2.
    std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Drops the length bits: 0xD0 & (0x7F >> 2) is 0x10, and with the six bits of 0xA1 this gives
    // 0x10 << 6 | 0x21 = 0x421.
    char32_t cp = n == 1 ? lead : lead & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    // Lowest byte first: 0x421 is 21 04 00 00, which is added as 7B 5E 5A 5A.
    for (int b = 0; b < 4; ++b) out += static_cast<char>(((cp >> (8 * b)) & 0xFF) ^ 0x5A);
    i += n;
  }
  return out;
}

// glibc converts through UCS-4 in buffers of the descriptor, which outlives the conversion.
TEST(EncodeSecret, LeavesNoCopyOfThePassphraseInIconvsBuffers) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's memory is too large to search";
#endif
  const std::string passphrase = "Секретный-пароль-4711";
  { SecretText form = encode_secret_in_code_page(passphrase.c_str(), 1251); ASSERT_TRUE(form); }
  // The UTF-8 passphrase is still in memory by intent. Only the UCS-4 form is searched for, which
  // nothing but a conversion would have written.
  EXPECT_FALSE(in_writable_memory(masked_ucs4(passphrase)));
  char out[128];
  const std::string latin1 = "Geheimes Passwort \xE4\xF6\xFC";  // ISO-8859-1
  ASSERT_TRUE(charset_to_utf8("ISO-8859-1", latin1.data(), latin1.size(), out, sizeof out));
  // The other direction has a descriptor of its own, so it is searched for separately.
  EXPECT_FALSE(in_writable_memory(masked_ucs4("Geheimes Passwort äöü")));
}

TEST(Charset, ToUtf8RefusesWhatIsNoTextThereAndFromUtf8ShowsQuestionMarks) {
  char out[64];
  std::string latin1 = in_code_page("Grüße", "ISO-8859-1");
  ASSERT_TRUE(charset_to_utf8("ISO-8859-1", latin1.data(), latin1.size(), out, sizeof out));
  EXPECT_STREQ(out, "Grüße");
  // A lone lead byte of EUC-JP, and a byte ASCII does not have.
  EXPECT_FALSE(charset_to_utf8("EUC-JP", "a\xa4", 2, out, sizeof out));
  // A refusal leaves an empty string, not the "a" that was converted before the bad byte.
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(charset_to_utf8("ANSI_X3.4-1968", "\xe9", 1, out, sizeof out));
  // Too long for out.
  EXPECT_FALSE(charset_to_utf8("ISO-8859-1", "\xe9\xe9\xe9", 3, out, 4));
  // Towards a charset nothing is refused: the euro sign, which ISO-8859-1 lacks, becomes one
  // question mark and the rest stays.
  EXPECT_EQ(utf8_to_charset("ISO-8859-1", "Grüße €5"), in_code_page("Grüße ?5", "ISO-8859-1"));
  EXPECT_EQ(utf8_to_charset("KOI8-R", "Юра"), in_code_page("Юра", "KOI8-R"));
}

}  // namespace
}  // namespace qvk
