// SPDX-License-Identifier: BSD-2-Clause
// The terminal backend in the test's own process, with the front end's real prompts: input
// from a pipe, standard output and error into files of their own.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "app/dialogs.h"
#include "app/resources.h"
#include "platform/xmalloc.h"
#include "ui/term/term_backend.h"

namespace qvk {
namespace {

using ui::IDNO;
using ui::IDYES;
using ui::MB_ICONERROR;
using ui::MB_ICONINFORMATION;
using ui::MB_ICONQUESTION;
using ui::MB_ICONWARNING;
using ui::MB_YESNO;

std::string contents(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  for (off_t at = 0; (n = pread(fd, buffer, sizeof buffer, at)) > 0; at += n) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

std::string passphrase(const char16_t* prompt = u"Secret:") {
  SecretText text(ask_passphrase(u"caption", prompt));
  return text ? std::string(text.get()) : "<canceled>";
}

std::string visible_text(const char16_t* prompt = u"Text:") {
  char out[1024];
  return ask_text(u"caption", prompt, out) ? std::string(out) : "<canceled>";
}

class Term : public testing::Test {
 protected:
  // The whole input is in the pipe before the backend reads, and then it ends.
  void start(const std::string& input, bool one_output = false) {
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(in[1]);
    in_ = in[0];
    out_ = memfd_create("out", 0);
    err_ = one_output ? out_ : memfd_create("err", 0);
    term_ = std::make_unique<ui::TermBackend>(in_, out_, err_);
    ui::set_backend(term_.get());
  }
  void TearDown() override {
    ui::set_backend(nullptr);
    term_.reset();
    for (int fd : {in_, out_, err_})
      if (fd >= 0) close(fd);
  }
  std::string out() {
    term_->output().flush();
    return contents(out_);
  }
  std::string err() { return contents(err_); }

  int in_ = -1, out_ = -1, err_ = -1;
  std::unique_ptr<ui::TermBackend> term_;
};

TEST_F(Term, InformationGoesToOutputAndTheRestToErrorsEachAsOneLine) {
  start("");
  show_box(u"Key has comment 'a'", MB_ICONINFORMATION);
  show_box(u"This may take a long time.\nIt depends on your device.", MB_ICONWARNING);
  show_box(u"Passphrases do not match.\nTry again", MB_ICONERROR);
  show_box(u"1024\naa:bb\nc \u00e9", MB_ICONINFORMATION);
  EXPECT_EQ(out(), "Key has comment 'a'\n1024 aa:bb c \xC3\xA9\n");
  EXPECT_EQ(err(), "qv-keygen-cli: This may take a long time. It depends on your device.\n"
                   "qv-keygen-cli: Passphrases do not match. Try again\n");
}

// Output is held back for speed, but never past a line on the other stream or a read.
TEST_F(Term, OneTerminalForBothStreamsShowsTheLinesInOrder) {
  start("typed\n", /*one_output=*/true);
  show_box(u"first", MB_ICONINFORMATION);
  show_box(u"second", MB_ICONERROR);
  show_box(u"third", MB_ICONINFORMATION);
  EXPECT_EQ(visible_text(u"Prompt:"), "typed");
  show_box(u"fourth", MB_ICONINFORMATION);
  EXPECT_EQ(out(), "first\nqv-keygen-cli: second\nthird\nPrompt: \nfourth\n");
}

// From a pipe the answer is read, but the question is shown to no one.
TEST_F(Term, OnlyYOrYesInAnyCaseIsYes) {
  const struct {
    const char* input;
    int answer;
  } cases[] = {{"y\n", IDYES},  {"Y\n", IDYES},   {"yes\n", IDYES}, {"YeS\n", IDYES}, {"yes", IDYES},
               {"n\n", IDNO},   {"\n", IDNO},     {"ye\n", IDNO},   {"yes please\n", IDNO},
               {" y\n", IDNO},  {"y \n", IDNO},   {"", IDNO}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    start(c.input);
    EXPECT_EQ(show_box(u"id already exists.\nOverwrite?", MB_ICONQUESTION | MB_YESNO), c.answer);
    EXPECT_EQ(err(), "");
    TearDown();
  }
}

TEST_F(Term, SuccessiveLinesFeedSuccessivePrompts) {
  start("one\n\ntwo words\nthree");
  EXPECT_EQ(passphrase(), "one");
  EXPECT_EQ(passphrase(), "");
  EXPECT_EQ(visible_text(), "two words");
  EXPECT_EQ(visible_text(), "three");
  EXPECT_EQ(passphrase(), "<canceled>");
  EXPECT_EQ(err(), "Secret: \nSecret: \nText: \nText: \nSecret: \nqv-keygen-cli: The input has ended.\n");
}

// A line from a file made on Windows ends in CR LF: the CR is no part of what was typed, also
// where the read before ended on it. A CR elsewhere stays.
TEST_F(Term, CarriageReturnBeforeTheLineFeedIsDropped) {
  const struct {
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"pass\r\n\r\nnext\r\n", {"pass", "", "next"}},
      {"a\rb\r\n\r\r\nend\r", {"a\rb", "\r", "end\r"}},
      {std::string(4095, 'x') + "\r\nafter\r\n", {std::string(4095, 'x'), "after"}},
      {std::string(4096, 'y') + "\r\n", {std::string(4096, 'y')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    start(c.input);
    for (const std::string& line : c.lines) EXPECT_EQ(passphrase(), line);
    EXPECT_EQ(passphrase(), "<canceled>");
    TearDown();
  }
}

// A passphrase is handed on whole up to the 4096 bytes a line keeps; a longer line is
// refused rather than cut, as a cut passphrase would lock the key with a text never typed.
TEST_F(Term, LongPassphraseIsWholeOrRefused) {
  std::string fits, over = "a";
  for (int k = 0; k < 2048; ++k) fits += "\xC3\xA9";
  over += fits;
  start(fits + "\n" + over + "\nnext\n");
  EXPECT_EQ(passphrase(), fits);
  EXPECT_EQ(passphrase(), "<canceled>");
  EXPECT_EQ(passphrase(), "next");
  EXPECT_EQ(err(), "Secret: \nSecret: \nqv-keygen-cli: The input line is too long: at most 4096 bytes are read.\n"
                   "qv-keygen-cli: Canceled by user.\nSecret: \n");
}

// A comment beyond its 1023 bytes is refused by the prompt, which reads the next line for it.
TEST_F(Term, CommentTooLongIsAskedAgain) {
  std::string euros;
  for (int k = 0; k < 400; ++k) euros += "\xE2\x82\xAC";
  std::string exact(1023, 'c');
  start(euros + "\nshort\n" + exact + "\n");
  EXPECT_EQ(visible_text(), "short");
  EXPECT_EQ(visible_text(), exact);
  EXPECT_EQ(err(), "Text: \nqv-keygen-cli: The text is too long.\nText: \nText: \n");
}

TEST_F(Term, InputThatIsNotTextCancelsWithAMessage) {
  for (std::string input : {std::string("caf\xE9\n"), std::string("a\0b\n", 4), std::string("\xC3\n")}) {
    start(input + "spare\n");
    EXPECT_EQ(passphrase(), "<canceled>");
    EXPECT_EQ(err(), "Secret: \nqv-keygen-cli: The input is not UTF-8 text, or it holds a zero byte.\n"
                     "qv-keygen-cli: Canceled by user.\n");
    TearDown();
  }
}

// As a front end may do: after OK it shows a box of its own over the prompt and keeps it open.
std::intptr_t picky_prompt(ui::WindowHandle dialog, std::uint32_t message, std::uintptr_t wparam, std::intptr_t) {
  ui::Backend& ui = ui::backend();
  if (message == ui::WM_INITDIALOG) ui.set_item_text(dialog, IDC_PROMPT_TEXT, u"Short text:");
  if (message != ui::WM_COMMAND) return 0;
  if ((wparam & 0xFFFF) == ui::IDCANCEL) ui.end_dialog(dialog, ui::IDCANCEL);
  if ((wparam & 0xFFFF) != ui::IDOK) return 0;
  char16_t typed[8];
  if (ui.get_item_text(dialog, IDC_PROMPT_INPUT, typed, 8) >= 7) {
    ui.message_box(dialog, u"The text is too long.", u"QV-keygen", MB_ICONERROR);
  } else {
    ui.end_dialog(dialog, ui::IDOK);
  }
  return 0;
}

TEST_F(Term, APromptKeptOpenAfterItsOwnBoxReadsTheNextLine) {
  start("much too long\nshort\n");
  show_box(u"Key has comment 'c'", MB_ICONINFORMATION);
  EXPECT_EQ(ui::backend().dialog_box(prompt_dialog_template(), nullptr, picky_prompt), ui::IDOK);
  EXPECT_EQ(err(), "Short text: \nqv-keygen-cli: The text is too long.\nShort text: \n");
}

TEST_F(Term, TheMainDialogNeedsAWindowAndReadsNothing) {
  start("line\n");
  EXPECT_EQ(ui::backend().dialog_box(main_dialog_template(), nullptr, main_dialog_proc), -1);
  EXPECT_EQ(visible_text(), "line");
}

// Once handed on, a typed line is gone from the backend; the next line is still there to read.
TEST_F(Term, AHandedOnLineIsWipedFromTheBackend) {
  start("secret-one\nnext-line\n");
  EXPECT_EQ(passphrase(), "secret-one");
  const char* bytes = reinterpret_cast<const char*>(term_.get());
  EXPECT_EQ(memmem(bytes, sizeof(ui::TermBackend), "secret-one", 10), nullptr);
  EXPECT_NE(memmem(bytes, sizeof(ui::TermBackend), "next-line", 9), nullptr) << "the search sees the buffer";
  EXPECT_EQ(passphrase(), "next-line");
  EXPECT_EQ(memmem(bytes, sizeof(ui::TermBackend), "next-line", 9), nullptr);
}

}  // namespace
}  // namespace qvk
