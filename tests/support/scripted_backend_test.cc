// SPDX-License-Identifier: BSD-2-Clause
#include "support/scripted_backend.h"

#include <gtest/gtest-spi.h>

#include "app/resources.h"

namespace qvk {
namespace {

// A dialog procedure that shows a prompt text and ends with the id of the button pressed.
const char16_t* prompt_text = u"";
// Message ids in the order test_proc gets them. It outlives a single test, so SetUp empties it;
// otherwise the exact comparison in the first test would depend on what ran before.
std::vector<std::uint32_t> received;

// Each message is recorded before it is acted on. The text is read from prompt_text during
// WM_INITDIALOG, so it must be set before the dialog opens.
std::intptr_t test_proc(ui::WindowHandle dialog, std::uint32_t message, std::uintptr_t wparam, std::intptr_t) {
  received.push_back(message);
  if (message == ui::WM_INITDIALOG) ui::backend().set_item_text(dialog, IDC_PROMPT_TEXT, prompt_text);
  if (message == ui::WM_COMMAND && (wparam == ui::IDOK || wparam == ui::IDCANCEL))
    ui::backend().end_dialog(dialog, static_cast<std::intptr_t>(wparam));
  return 0;
}

// Ends on whatever command arrives, with its id as the result, and leaves received untouched.
std::intptr_t ending_proc(ui::WindowHandle dialog, std::uint32_t message, std::uintptr_t wparam, std::intptr_t) {
  if (message == ui::WM_COMMAND) ui::backend().end_dialog(dialog, static_cast<std::intptr_t>(wparam));
  return 0;
}

// EXPECT_NONFATAL_FAILURE takes no locals, so the backend of these tests lives here.
ScriptedBackend* scripted;
std::intptr_t result;
int answer;

// Goes through the global pointer rather than the fixture's member, so it can be called inside
// EXPECT_NONFATAL_FAILURE.
std::intptr_t open_prompt(const char16_t* text) {
  prompt_text = text;
  return scripted->dialog_box(prompt_dialog_template(), nullptr, test_proc);
}

class Scripted : public testing::Test {
 protected:
  void SetUp() override {
    scripted = &backend_;
    ui::set_backend(&backend_);
    received.clear();
  }
  // Unlike ScriptedUiTest, this does not call expect_all_used: tests here check that call
  // themselves, as an expected failure.
  void TearDown() override { ui::set_backend(nullptr); }
  ScriptedBackend backend_;
};

TEST_F(Scripted, UnscriptedDialogFailsAndIsCancelled) {
  EXPECT_NONFATAL_FAILURE(result = open_prompt(u"Comment:"), "unexpected dialog 102");
  EXPECT_EQ(result, ui::IDCANCEL);
  // Cancelling goes through the dialog procedure as a WM_COMMAND after its initialization;
  // test_proc turns that command's id into the result checked above.
  EXPECT_EQ(received, (std::vector<std::uint32_t>{ui::WM_INITDIALOG, ui::WM_COMMAND}));
}

TEST_F(Scripted, PromptOtherThanScriptedFailsAndIsCancelled) {
  backend_.answer_prompt(u"Comment:", u"x");
  // The procedure sets the prompt text in WM_INITDIALOG, so the mismatch can be noticed only once
  // the dialog has been initialized.
  EXPECT_NONFATAL_FAILURE(result = open_prompt(u"Passphrase:"),
                          "prompt \"Passphrase:\" opened where \"Comment:\" was scripted");
  EXPECT_EQ(result, ui::IDCANCEL);
}

TEST_F(Scripted, ScriptThatLeavesItsDialogOpenFails) {
  backend_.on_dialog(IDD_PROMPT, [](ScriptedDialog& d) { d.set_text(IDC_PROMPT_INPUT, u"typed, no OK"); });
  EXPECT_NONFATAL_FAILURE(result = open_prompt(u"Comment:"), "still open");
  EXPECT_EQ(result, ui::IDCANCEL);
}

TEST_F(Scripted, UnscriptedQuestionFailsAndIsAnsweredNo) {
  EXPECT_NONFATAL_FAILURE(answer = scripted->message_box(nullptr, u"Overwrite?", u"QV-keygen", 36),
                          "unexpected question \"Overwrite?\"");
  EXPECT_EQ(answer, ui::IDNO);
  EXPECT_EQ(backend_.message_box(nullptr, u"Done.", u"QV-keygen", 64), ui::IDOK);  // no answer needed
}

TEST_F(Scripted, UnscriptedOpenFileFails) {
  char16_t path[260];
  EXPECT_NONFATAL_FAILURE(answer = scripted->open_file({nullptr, u"Open", u"All", u"*", u"/", path, 260}),
                          "unexpected open-file dialog");
  EXPECT_EQ(answer, 0);
}

TEST_F(Scripted, UnusedAnswersFailAtTheEnd) {
  backend_.answer_question(ui::IDYES);
  // EXPECT_NONFATAL_FAILURE accepts exactly one failure. The later checks therefore also require
  // that expect_all_used forgets what it has reported: the question must not turn up again beside
  // the unopened prompt.
  EXPECT_NONFATAL_FAILURE(scripted->expect_all_used(), "never asked: a question");
  backend_.answer_prompt(u"Comment:", u"x");
  EXPECT_NONFATAL_FAILURE(scripted->expect_all_used(), "never opened: the prompt \"Comment:\"");
  backend_.choose_file(u"/id");
  EXPECT_NONFATAL_FAILURE(scripted->expect_all_used(), "never opened: the open-file dialog to choose /id");
}

TEST_F(Scripted, RadioClickClearsItsGroupOnly) {
  backend_.on_dialog(IDD_MAIN, [](ScriptedDialog& d) {
    // set_check changes this one button and no other, so the clearing seen below comes from
    // click_radio.
    d.set_check(IDC_GENERATE, true);
    d.click_radio(IDC_CHANGE_COMMENT);
    EXPECT_FALSE(d.checked(IDC_GENERATE));
    EXPECT_TRUE(d.checked(IDC_CHANGE_COMMENT));
    d.click_radio(IDC_SHOW_FINGERPRINT);
    EXPECT_FALSE(d.checked(IDC_CHANGE_COMMENT));
    d.press(ui::IDCANCEL);
  });
  EXPECT_EQ(backend_.dialog_box(main_dialog_template(), nullptr, ending_proc), ui::IDCANCEL);
}

TEST_F(Scripted, ItemTextIsCutToTheCapacity) {
  backend_.on_dialog(IDD_PROMPT, [](ScriptedDialog& d) {
    d.set_text(IDC_PROMPT_INPUT, u"abcdef");
    char16_t out[4];
    // The capacity counts the terminator and the return value does not: of six characters, a
    // buffer of 4 takes "abc" plus the zero, and the answer is 3.
    EXPECT_EQ(scripted->get_item_text(d.handle(), IDC_PROMPT_INPUT, out, 4), 3);
    EXPECT_EQ(std::u16string(out), u"abc");
    d.press(ui::IDOK);
  });
  EXPECT_EQ(open_prompt(u"p"), ui::IDOK);
}

TEST_F(Scripted, PostedMessagesArriveWhenTheLoopRunsAndNotAfterTheEnd) {
  ui::WindowHandle handle = nullptr;
  backend_.on_dialog(IDD_PROMPT, [&](ScriptedDialog& d) {
    // Kept outside the script so that the ended dialog can still be addressed below.
    handle = d.handle();
    backend_.post_message(handle, 0x466, 0, 0);
    // Posting only queues: the procedure has seen nothing since its initialization until
    // deliver_posted runs.
    EXPECT_EQ(received.back(), ui::WM_INITDIALOG);
    backend_.deliver_posted();
    EXPECT_EQ(received.back(), 0x466u);
    d.press(ui::IDOK);
  });
  open_prompt(u"p");
  // Only 0x466 counts here; neither the initialization nor the button press is entered in
  // delivered.
  ASSERT_EQ(backend_.delivered.size(), 1u);
  EXPECT_TRUE(backend_.delivered[0].posted);
  // An ended dialog is gone: messages to it are dropped without a fault.
  EXPECT_EQ(backend_.send_message(handle, 0x469, 0, 0), 0);
  backend_.post_message(handle, 0x466, 0, 0);
  backend_.deliver_posted();
  // A dropped message leaves no record, so the count stays at 1 after both the sent and the posted
  // one.
  EXPECT_EQ(backend_.delivered.size(), 1u);
}

}  // namespace
}  // namespace qvk
