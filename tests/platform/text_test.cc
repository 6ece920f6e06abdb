// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "support/control_characters.h"

namespace qvk {
namespace {

// Checks the text conversions between UTF-8 and UTF-16, the control character scan and blanking,
// the system error text and a UTF-16 printf. The two fixed-buffer conversions are driven by case
// tables: each case reaches a parameterized test that fills a 16-unit buffer with '#', converts
// into it, and compares the result, the text and the part past the capacity. The other tests carry
// their inputs inline or loop over tables. The error text tests depend on errno, so they set it
// just before the call.
struct ToWideCase {
  const char* name;
  const char* src;
  // Counts UTF-16 units with the terminator, and may not exceed the 16 units of the test's buffer.
  int capacity;
  // Units written with the terminator, or 0 when the text does not fit: "abc" gives 4 at capacity
  // 4 and 0 at capacity 3.
  int expected_result;
  std::u16string expected_text;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in place of its raw
// bytes.
void PrintTo(const ToWideCase& c, std::ostream* os) { *os << c.name; }

class AnsiToWideBuf : public testing::TestWithParam<ToWideCase> {};

TEST_P(AnsiToWideBuf, KeepsCapacityRule) {
  const ToWideCase& c = GetParam();
  char16_t buf[16];
  // After this fill the buffer holds no terminator, so the string comparison below relies on the
  // conversion writing one, even when it returns 0.
  std::fill(std::begin(buf), std::end(buf), u'#');
  EXPECT_EQ(ansi_to_wide_buf(buf, c.capacity, c.src), c.expected_result);
  EXPECT_EQ(std::u16string(buf), c.expected_text);
  // Starts at the capacity and not at the text's end: units between the terminator and the
  // capacity may change.
  for (int k = c.capacity; k < 16; ++k) EXPECT_EQ(buf[k], u'#') << "written past capacity at " << k;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnsiToWideBuf,
    testing::Values(ToWideCase{"fits", "abc", 10, 4, u"abc"}, ToWideCase{"exact", "abc", 4, 4, u"abc"},
                    ToWideCase{"one_short", "abc", 3, 0, u""}, ToWideCase{"empty", "", 1, 1, u""},
                    // é is two bytes in UTF-8 and one unit in UTF-16; 😀 is four bytes and two units.
                    ToWideCase{"multibyte", "\xC3\xA9x", 3, 3, u"\u00e9x"},
                    ToWideCase{"surrogate_pair", "\xF0\x9F\x98\x80", 3, 3, u"\U0001F600"},
                    ToWideCase{"pair_no_room", "\xF0\x9F\x98\x80", 2, 0, u""}),
    [](const auto& info) { return std::string(info.param.name); });

struct ToAnsiCase {
  const char* name;
  std::u16string src;
  // Counts bytes of UTF-8, not units of src.
  int capacity;
  int expected_result;
  std::string expected_text;
};

void PrintTo(const ToAnsiCase& c, std::ostream* os) { *os << c.name; }

class WideToAnsi : public testing::TestWithParam<ToAnsiCase> {};

TEST_P(WideToAnsi, KeepsCapacityRule) {
  const ToAnsiCase& c = GetParam();
  char buf[16];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(wide_to_ansi(buf, c.capacity, c.src.c_str()), c.expected_result);
  EXPECT_EQ(std::string(buf), c.expected_text);
  for (int k = c.capacity; k < 16; ++k) EXPECT_EQ(buf[k], '#') << "written past capacity at " << k;
}

// The lone surrogate becomes U+FFFD, three bytes in UTF-8, so with the terminator it fills
// capacity 4 exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, WideToAnsi,
    testing::Values(ToAnsiCase{"fits", u"abc", 10, 4, "abc"}, ToAnsiCase{"one_short", u"abc", 3, 0, ""},
                    ToAnsiCase{"empty", u"", 1, 1, ""},
                    // Three units of é need six bytes: seven with the terminator.
                    ToAnsiCase{"multibyte_fits", u"\u00e9\u00e9\u00e9", 7, 7, "\xC3\xA9\xC3\xA9\xC3\xA9"},
                    ToAnsiCase{"multibyte_no_room", u"\u00e9\u00e9\u00e9", 6, 0, ""},
                    ToAnsiCase{"lone_surrogate_replaced", std::u16string(1, u'\xD800'), 4, 4, "\xEF\xBF\xBD"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnsiToWide, AllocatesWholeText) {
  EXPECT_EQ(ansi_to_wide(""), u"");
  EXPECT_EQ(ansi_to_wide("a\xC3\xA9"), u"a\u00e9");
}

TEST(AnsiToWide, InvalidBytesBecomeReplacementCharacters) {
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  EXPECT_EQ(ansi_to_wide("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(ansi_to_wide("\xC3"), u"\uFFFD");  // cut short at the end
}

// What the conversions would replace is what is_utf8 refuses; a typed U+FFFD is text.
TEST(IsUtf8, RefusesExactlyWhatTheConversionsReplace) {
  // Decoded without checks, the overlong row would give '/', the surrogate row U+D800 and the row
  // past the end 0x110000.
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91", true}, // two, three and four bytes
      {"\xEF\xBF\xBD", true},                                  // U+FFFD itself
      {"caf\xE9", false},                                      // Latin-1
      {"\xC3", false},                                         // cut short at the end
      {"\xC3(", false},                                        // bad continuation
      {"\xC0\xAF", false},                                     // overlong
      {"\xED\xA0\x80", false},                                 // a surrogate
      {"\xF4\x90\x80\x80", false},                             // past U+10FFFF
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_utf8(c.text), c.valid);
  }
}

// Code points one at a time within a view: a sequence the view cuts short is one replaced byte,
// whatever follows the view in memory (here the rest of a valid euro sign).
TEST(NextCodePoint, DecodesWithinTheViewOnly) {
  const char euro[] = "\xE2\x82\xAC";
  const struct {
    std::string_view text;
    std::vector<std::pair<char32_t, std::size_t>> steps;  // code point, position after it
  } cases[] = {
      {"a\xC3\xA9", {{'a', 1}, {0xE9, 3}}},
      {std::string_view(euro, 3), {{0x20AC, 3}}},
      {std::string_view(euro, 2), {{0xFFFD, 1}, {0xFFFD, 2}}},
      {"\xC0\xAF", {{0xFFFD, 1}, {0xFFFD, 2}}},              // overlong
      {"\xED\xA0\x80", {{0xFFFD, 1}, {0xFFFD, 2}, {0xFFFD, 3}}},  // a surrogate
      {"\xF4\x90\x80\x80x", {{0xFFFD, 1}, {0xFFFD, 2}, {0xFFFD, 3}, {0xFFFD, 4}, {'x', 5}}},  // past U+10FFFF
      {"\xF0\x9F\x98\x80", {{0x1F600, 4}}},
  };
  for (const auto& c : cases) {
    std::size_t at = 0;
    for (const auto& [code_point, after] : c.steps) {
      ASSERT_LT(at, c.text.size());
      EXPECT_EQ(next_code_point(c.text, at), code_point) << testing::PrintToString(std::string(c.text));
      EXPECT_EQ(at, after);
    }
    EXPECT_EQ(at, c.text.size());
  }
}

TEST(WideToUtf8, PairsSurrogatesAndReplacesLoneOnesWithinTheView) {
  const struct {
    // A view with an explicit length lets a row stop inside a surrogate pair or carry a zero unit
    // in its middle.
    std::u16string_view text;
    const char* utf8;
  } cases[] = {
      {u"a\u00e9\u20ac", "a\xC3\xA9\xE2\x82\xAC"},
      {u"\U0001F511", "\xF0\x9F\x94\x91"},
      {std::u16string_view(u"\U0001F511", 1), "\xEF\xBF\xBD"},  // the view ends inside the pair
      {u"\xDC00x", "\xEF\xBF\xBDx"},
      {std::u16string_view(u"ab\0cd", 5), "ab"},  // a terminator ends the text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wide_to_utf8(c.text), c.utf8);
    // Starts non-empty so that a call which overwrote the string instead of appending would fail.
    std::string appended = "x";
    append_utf8(appended, c.text);
    EXPECT_EQ(appended, std::string("x") + c.utf8);
  }
}

// Each kind is found in UTF-16 text and blanked in 8-bit text, one space for its bytes;
// the characters beside each range, and bytes that are no UTF-8, are neither.
TEST(ControlCharacters, EachKindIsFoundAndBlankedAndItsNeighboursAreNot) {
  for (const test::CharacterCase& c : test::control_characters) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(is_control_character(c.code));
    EXPECT_TRUE(has_control_characters((u"a" + test::utf16(c.code) + u"b").c_str()));
    EXPECT_EQ(blank_control_characters(("a" + test::utf8(c.code) + "b").c_str()), "a b");
  }
  for (const test::CharacterCase& c : test::allowed_neighbours) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(is_control_character(c.code));
    std::string text = "a" + test::utf8(c.code) + "b";
    EXPECT_FALSE(has_control_characters((u"a" + test::utf16(c.code) + u"b").c_str()));
    EXPECT_EQ(blank_control_characters(text.c_str()), text);
  }
  // U+0085 (two bytes), U+2028 (three bytes) and the newline become one space each, while a bare
  // \x85, a cut-off \xE2\x80 and \xFF stay as they are.
  EXPECT_EQ(blank_control_characters("\xC2\x85\xE2\x80\xA8|\x85|\xE2\x80|\xFF\n"), "  |\x85|\xE2\x80|\xFF ");
  EXPECT_EQ(blank_control_characters(""), "");
}

// Names quoted where they could be read as more or less than one name; the others as they are,
// their stray bytes kept.
TEST(ShownName, QuotedOnlyWhereItCouldMislead) {
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {
      {"keys/id", "keys/id"},
      {"a b/c:d,e", "a b/c:d,e"},
      {"caf\xE9", "caf\xE9"},
      {"", "''"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"x: y", "'x: y'"},
      {"x, y", "'x, y'"},
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"line\nfeed", "'line feed'"},
      {"\xE2\x80\xAE", "' '"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_name(c.name), c.shown) << c.name;
}

TEST(LastErrorText, NamesTheSystemError) {
  errno = ENOENT;
  EXPECT_EQ(std::u16string(last_error_text()), u"No such file or directory");
}

TEST(LastErrorText, FallsBackWhenTheSystemHasNoText) {
  // No system error has this number, so the fixed sentence must come back and not a text built
  // around the number.
  errno = 99999;
  EXPECT_EQ(std::u16string(last_error_text()), u"An error has been encountered.");
}

TEST(U16Format, ConvertsLikePrintf) {
  char16_t buf[128];
  u16_format(buf, 128, u"Key length %d is insufficient for 3DES.", 8);
  EXPECT_EQ(std::u16string(buf), u"Key length 8 is insufficient for 3DES.");
  // Here %s takes UTF-16 strings: width 5 puts three spaces before "ab", and precision 3 cuts
  // "abcdef" to "abc".
  u16_format(buf, 128, u"%02x:%02x|%5s|%-3d|%.3s|%lx|%%", 0x0f, 0xab, u"ab", 7, u"abcdef", 0xdeadUL);
  EXPECT_EQ(std::u16string(buf), u"0f:ab|   ab|7  |abc|dead|%");
  // 4000000000 is above the largest 32-bit int, so treating %u as signed would print -294967296.
  u16_format(buf, 128, u"%d %u", -42, 4000000000u);
  EXPECT_EQ(std::u16string(buf), u"-42 4000000000");
}

TEST(U16Format, CutsAtCapacity) {
  char16_t buf[8];
  std::fill(std::begin(buf), std::end(buf), u'#');
  // Capacity 5 leaves four units and the terminator. Unlike the buffer conversions above, too long
  // a text is cut rather than refused, and the result leaves the terminator out.
  EXPECT_EQ(u16_format(buf, 5, u"%s", u"abcdefgh"), 4);
  EXPECT_EQ(std::u16string(buf), u"abcd");
  EXPECT_EQ(buf[5], u'#');
}

}  // namespace
}  // namespace qvk
