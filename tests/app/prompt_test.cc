// SPDX-License-Identifier: BSD-2-Clause
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "app_fixture.h"
#include "platform/text.h"
#include "platform/process.h"
#include "platform/xmalloc.h"
#include "support/child.h"
#include "support/control_characters.h"

namespace qvk {
namespace {

// Checks ask_text, ask_passphrase and show_box_format through a scripted dialog backend. A test
// queues what the user will do, as a plain answer or as a script that works the dialog, then calls
// the function and compares the result, the buffer and the recorded prompts and boxes. The two
// ways of asking differ: a visible text goes into the caller's array of 1024 bytes and is refused
// when too long or holding control characters, while a passphrase comes back whole as an owned
// pointer. Prompts and the cancel box belong to main_window, which the fixture sets.
int owner_object;
// The address serves as a distinct window handle that is not null. It is compared and passed on
// here, not used as a window.
const ui::WindowHandle owner = reinterpret_cast<ui::WindowHandle>(&owner_object);

class Prompt : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    main_window = owner;
  }
};

using Passphrase = SecretText;

std::string repeated(const char* piece, int times) {
  std::string s;
  for (int k = 0; k < times; ++k) s += piece;
  return s;
}

TEST_F(Prompt, AskTextShowsTheTextAndReturnsIt) {
  ui_.answer_prompt(u"Comment:", u"my laptop key");
  // The buffer starts with a known text, so a test can tell a buffer that was written, even with
  // an empty string, from one that was left alone.
  char out[1024] = "untouched";
  EXPECT_EQ(ask_text(u"QV-keygen: Generating new key", u"Comment:", out), 1);
  EXPECT_STREQ(out, "my laptop key");
  EXPECT_EQ(ui_.shown, std::vector<Shown>{Shown::prompt(owner, u"QV-keygen: Generating new key", u"Comment:", false)});
}

TEST_F(Prompt, AskPassphraseHidesWhatIsTypedAndReturnsItWhole) {
  // The letters need 2, 3 and 4 bytes in UTF-8, and the last one is a surrogate pair in UTF-16, so
  // converting unit by unit would spoil it.
  ui_.answer_prompt(u"Passphrase\n(empty for no passphrase):", u"p\u00E4ss \u20AC \U0001F511");
  Passphrase p(ask_passphrase(u"QV-keygen: Generating new key", u"Passphrase\n(empty for no passphrase):"));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p.get(), "p\xC3\xA4ss \xE2\x82\xAC \xF0\x9F\x94\x91");
  EXPECT_EQ(ui_.shown, std::vector<Shown>{Shown::prompt(owner, u"QV-keygen: Generating new key",
                                                         u"Passphrase\n(empty for no passphrase):", true)});
}

TEST_F(Prompt, CancelShowsCanceledByUserBeforeReturning) {
  ui_.cancel_prompt(u"Comment:");
  char out[1024] = "untouched";
  EXPECT_EQ(ask_text(u"QV-keygen: Changing comment", u"Comment:", out), 0);
  EXPECT_STREQ(out, "untouched");

  // Escape after typing counts as cancelled: the text is dropped and the result is null.
  ui_.on_dialog(IDD_PROMPT, [](ScriptedDialog& d) {
    d.set_text(IDC_PROMPT_INPUT, u"typed, then Escape");
    d.press_escape();
  });
  EXPECT_EQ(ask_passphrase(u"QV-keygen: Changing passphrase", u"Old passphrase:"), nullptr);

  const Shown canceled = Shown::box(owner, u"Canceled by user.", u"QV-keygen", 16);
  EXPECT_EQ(ui_.shown, (std::vector<Shown>{
                           Shown::prompt(owner, u"QV-keygen: Changing comment", u"Comment:", false),
                           canceled,
                           Shown::prompt(owner, u"QV-keygen: Changing passphrase", u"Old passphrase:", true),
                           canceled,
                       }));
}

TEST_F(Prompt, EnterIsOk) {
  ui_.on_dialog(IDD_PROMPT, [](ScriptedDialog& d) {
    d.set_text(IDC_PROMPT_INPUT, u"by Enter");
    d.press_enter();
    EXPECT_EQ(d.result(), 1);
  });
  char out[1024];
  EXPECT_EQ(ask_text(u"c", u"p", out), 1);
  EXPECT_STREQ(out, "by Enter");
}

TEST_F(Prompt, EmptyInputIsNoFailure) {
  ui_.answer_prompt(u"Comment:", u"");
  ui_.answer_prompt(u"Passphrase:", u"");
  char out[1024] = "untouched";
  EXPECT_EQ(ask_text(u"c", u"Comment:", out), 1);
  EXPECT_STREQ(out, "");
  Passphrase p(ask_passphrase(u"c", u"Passphrase:"));
  // An empty passphrase is a pointer to an empty string; null is kept for cancel.
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p.get(), "");
  EXPECT_TRUE(ui_.boxes().empty());
}

// A passphrase comes back whole, however long: 1500 units, 3000 bytes.
TEST_F(Prompt, PassphraseIsReadWholeWhateverItsLength) {
  ui_.answer_prompt(u"Passphrase:", std::u16string(1500, u'\u00E4'));
  Passphrase p(ask_passphrase(u"c", u"Passphrase:"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p.get()), repeated("\xC3\xA4", 1500));
  EXPECT_TRUE(ui_.boxes().empty());
}

// Visible text whose 8-bit form does not fit 1023 bytes, or that holds a control character
// (a comment ends a one-line key line), is neither cut nor dropped: the prompt says why,
// owned by itself, and stays open with the text for another try.
TEST_F(Prompt, RefusedVisibleTextIsAskedAgain) {
  struct Case {
    std::string name;
    std::u16string text;
    const char16_t* message;
  };
  // 512 letters of 2 bytes make 1024, one more than the 1023 that fit beside the terminating zero.
  // 400 euro signs make 1200 bytes in 400 units, so the limit is counted in bytes, not in typed
  // units.
  std::vector<Case> cases = {{"1500 x", std::u16string(1500, u'x'), u"The text is too long."},
                             {"512 e acute", std::u16string(512, u'\u00E9'), u"The text is too long."},
                             {"400 euro", std::u16string(400, u'\u20AC'), u"The text is too long."}};
  for (const test::CharacterCase& c : test::control_characters)
    cases.push_back({c.name, u"me" + test::utf16(c.code) + u"you", u"The text holds control characters."});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui_.shown.clear();
    ui_.on_dialog(IDD_PROMPT, [&](ScriptedDialog& d) {
      d.set_text(IDC_PROMPT_INPUT, c.text);
      d.press(ui::IDOK);
      EXPECT_FALSE(d.ended());
      // Here the dialog owns the box, not main_window, as it is still open.
      EXPECT_EQ(ui_.shown.back(), Shown::box(d.handle(), c.message, u"QV-keygen", ui::MB_ICONERROR));
      EXPECT_EQ(d.text(IDC_PROMPT_INPUT), c.text);
      d.set_text(IDC_PROMPT_INPUT, u"shorter");
      d.press(ui::IDOK);
      EXPECT_TRUE(d.ended());
    });
    char out[1024] = "untouched";
    EXPECT_EQ(ask_text(u"c", u"Comment:", out), 1);
    EXPECT_STREQ(out, "shorter");
  }
}

// The neighbours of the control ranges are text; a passphrase may hold anything.
TEST_F(Prompt, CharactersBesideTheControlRangesAreTakenAndPassphrasesAreNotChecked) {
  for (const test::CharacterCase& c : test::allowed_neighbours) {
    SCOPED_TRACE(c.name);
    ui_.answer_prompt(u"Comment:", u"me" + test::utf16(c.code) + u"you");
    char out[1024] = "untouched";
    EXPECT_EQ(ask_text(u"c", u"Comment:", out), 1);
    EXPECT_EQ(std::string(out), "me" + test::utf8(c.code) + "you");
  }
  // The tab and the line feed would be refused in a visible text; the passphrase keeps both.
  ui_.answer_prompt(u"Passphrase:", u"tab\there\nand there");
  Passphrase typed(ask_passphrase(u"c", u"Passphrase:"));
  ASSERT_TRUE(typed);
  EXPECT_STREQ(typed.get(), "tab\there\nand there");
}

// What is typed for a passphrase, and the passphrase handed out, live in the secure heap.
TEST_F(Prompt, PassphraseIsHandedOutInSecureMemory) {
  // A child process is used because protect_process acts on the whole process and would reach into
  // the tests that follow.
  std::string ended = run_in_child([&] {
    if (!protect_process()) return child_cannot_test;
    bool typed_secure = false;
    ui_.on_dialog(IDD_PROMPT, [&](ScriptedDialog& d) {
      d.set_text(IDC_PROMPT_INPUT, u"pass phrase");
      d.press(ui::IDOK);
      typed_secure = CRYPTO_secure_used() > 0;
    });
    Passphrase p(ask_passphrase(u"c", u"Passphrase:"));
    if (!p || std::strcmp(p.get(), "pass phrase") != 0) return 1;
    // Status 1 means a wrong text and 2 a text outside the secure heap. The passphrase is still
    // alive here, as CRYPTO_secure_allocated has to be asked before the memory is freed.
    return typed_secure && CRYPTO_secure_allocated(p.get()) ? 0 : 2;
  });
  // Where protect_process fails the child says so with its own status, and the test is skipped
  // rather than failed.
  if (ended == "exit " + std::to_string(child_cannot_test)) GTEST_SKIP() << "the secure heap cannot be locked here";
  EXPECT_EQ(ended, "exit 0");
}

TEST_F(Prompt, VisibleTextOfExactly1023BytesIsTakenWhole) {
  // Each row is exactly 1023 bytes: 511 x 2 + 1, 1023 x 1 and 341 x 3. Together with the 1024-byte
  // case refused above, this fixes the limit from both sides.
  const std::pair<std::u16string, std::string> cases[] = {
      {std::u16string(511, u'\u00E9') + u"a", repeated("\xC3\xA9", 511) + "a"},
      {std::u16string(1023, u'x'), std::string(1023, 'x')},
      {std::u16string(341, u'\u20AC'), repeated("\xE2\x82\xAC", 341)},
  };
  for (const auto& [typed, eight_bit] : cases) {
    ui_.answer_prompt(u"Comment:", typed);
    char out[1024];
    EXPECT_EQ(ask_text(u"c", u"Comment:", out), 1);
    EXPECT_EQ(std::string(out), eight_bit);
  }
  EXPECT_TRUE(ui_.boxes().empty());
}

TEST_F(Prompt, CancelAfterTheTooLongBoxLeavesTheBufferUntouched) {
  ui_.on_dialog(IDD_PROMPT, [](ScriptedDialog& d) {
    d.set_text(IDC_PROMPT_INPUT, std::u16string(2000, u'y'));
    d.press(ui::IDOK);
    d.press_escape();
  });
  char out[1024] = "untouched";
  EXPECT_EQ(ask_text(u"c", u"Comment:", out), 0);
  EXPECT_STREQ(out, "untouched");
  // The first box is the refusal and the second the cancel message; the size is asserted before
  // the index is used.
  ASSERT_EQ(ui_.boxes().size(), 2u);
  EXPECT_EQ(ui_.boxes()[1], Shown::box(owner, u"Canceled by user.", u"QV-keygen", ui::MB_ICONERROR));
}

TEST_F(Prompt, EachPromptStartsEmptyWithItsOwnCaptionAndText) {
  ui_.answer_prompt(u"Passphrase\n(empty for no passphrase):", u"one");
  // Scripts are used up in the order they were queued, so this one meets the second passphrase
  // prompt and the next one the comment prompt.
  ui_.on_dialog(IDD_PROMPT, [](ScriptedDialog& d) {
    EXPECT_EQ(d.text(IDC_PROMPT_INPUT), u"");
    EXPECT_EQ(d.password_char(IDC_PROMPT_INPUT), u'*');
    d.set_text(IDC_PROMPT_INPUT, u"two");
    d.press(ui::IDOK);
  });
  ui_.on_dialog(IDD_PROMPT, [](ScriptedDialog& d) {
    EXPECT_EQ(d.text(IDC_PROMPT_INPUT), u"");
    EXPECT_EQ(d.password_char(IDC_PROMPT_INPUT), 0);  // a visible prompt after hidden ones
    EXPECT_EQ(d.caption(), u"QV-keygen: Generating new key");
    EXPECT_EQ(d.text(IDC_PROMPT_TEXT), u"Comment:");
    // OK without typing: the comment must come out empty, not as the earlier "two".
    d.press(ui::IDOK);
  });
  Passphrase first(ask_passphrase(texts::generate_caption, texts::generate_passphrase));
  Passphrase second(ask_passphrase(texts::generate_caption, texts::same_passphrase_again));
  char comment[1024] = "untouched";
  EXPECT_EQ(ask_text(texts::generate_caption, texts::generate_comment, comment), 1);
  EXPECT_STREQ(first.get(), "one");
  EXPECT_STREQ(second.get(), "two");
  EXPECT_STREQ(comment, "");
}

// Composed messages: 1024 bytes at most, cut on a whole character.
TEST_F(Prompt, ComposedMessageIsShownWithCaptionAndOwner) {
  show_box_format(ui::MB_ICONINFORMATION, texts::key_has_comment_format, "schl\xC3\xBCssel");
  // The last argument is an empty comment, which leaves the space before it at the end of the
  // message.
  show_box_format(ui::MB_ICONINFORMATION, texts::public_key_saved_format, "/k/id.pub", 1024, "aa:bb", "");
  EXPECT_EQ(ui_.shown, (std::vector<Shown>{
                           Shown::box(owner, u"Key has comment 'schl\u00FCssel'", u"QV-keygen", 64),
                           Shown::box(owner,
                                      u"Your public key has been saved in /k/id.pub.\nThe key fingerprint is:\n"
                                      u"1024 aa:bb ",
                                      u"QV-keygen", 64),
                       }));
}

TEST_F(Prompt, OverlongComposedMessageIsCutOnAWholeCharacter) {
  // At most 1023 bytes are shown, as the 1024 include the terminating zero. 1022 letters and a
  // 2-byte one would be 1024, so the last is dropped whole; 1019 letters and a 4-byte one are
  // exactly 1023, so it stays and just the tail is lost.
  struct Case {
    std::string text;
    std::u16string shown;
  } cases[] = {
      {std::string(1022, 'a') + "\xC3\xA9", std::u16string(1022, u'a')},
      {std::string(1021, 'a') + "\xE2\x82\xAC", std::u16string(1021, u'a')},
      {std::string(1022, 'a') + "\xE2\x82\xAC", std::u16string(1022, u'a')},
      {std::string(1020, 'a') + "\xF0\x9F\x94\x91", std::u16string(1020, u'a')},
      {std::string(1019, 'a') + "\xF0\x9F\x94\x91" + "tail", std::u16string(1019, u'a') + u"\U0001F511"},
      {std::string(1023, 'a') + "\xC3\xA9", std::u16string(1023, u'a')},
      {std::string(2000, 'b'), std::u16string(1023, u'b')},
  };
  for (const Case& c : cases) {
    show_box_format(ui::MB_ICONERROR, "%s", c.text.c_str());
    ASSERT_FALSE(ui_.shown.empty());
    EXPECT_EQ(ui_.shown.back().text, c.shown) << c.text.size();
  }
}

// The prompt's own copy of what was typed is the buffer the field was read into; it must
// hold nothing once the text is handed out, or once the prompt was cancelled after typing.
TEST_F(Prompt, TypedTextIsWipedOnceHandedOut) {
  // Looks at the whole capacity, not just the typed length. A null buffer counts as failure, so a
  // field that was never read does not pass as wiped.
  auto all_zero = [this] {
    const ScriptedBackend::Read& r = ui_.last_read;
    return r.buffer != nullptr && std::all_of(r.buffer, r.buffer + r.capacity, [](char16_t c) { return c == 0; });
  };
  ui_.answer_prompt(u"Passphrase:", u"correct horse battery staple");
  Passphrase p(ask_passphrase(u"QV-keygen: Changing comment", u"Passphrase:"));
  ASSERT_STREQ(p.get(), "correct horse battery staple");
  EXPECT_TRUE(all_zero());

  ui_.answer_prompt(u"New comment:", u"a comment");
  char out[1024];
  ASSERT_EQ(ask_text(u"QV-keygen: Changing comment", u"New comment:", out), 1);
  EXPECT_TRUE(all_zero());
}

}  // namespace
}  // namespace qvk
