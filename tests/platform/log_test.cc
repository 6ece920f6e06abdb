// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/text.h"

namespace qvk {
namespace {

// A report window that records what reaches it and, for death tests, says so on stderr.
struct Seen {
  std::uint32_t message;
  std::u16string caption, text;
  std::uint32_t style;
};
// Shared by both recorders and the tests. A death test's statement runs in a child process, so
// entries added there never reach the parent's copy, and those tests match the stderr lines
// instead.
std::vector<Seen> seen;
// Only its address matters: it is the window handle that record_send expects to get back.
int window_object;

// The wparam carries a pointer to the ReportRecord. Caption and text are copied into seen at once,
// so the tests need nothing from the record after this call returns.
std::intptr_t record_send(ReportWindow w, std::uint32_t message, std::uintptr_t wparam, std::intptr_t) {
  EXPECT_EQ(w, &window_object);
  const auto* r = reinterpret_cast<const ReportRecord*>(wparam);
  seen.push_back({message, r->caption, r->text, r->style});
  std::fprintf(stderr, "[window got %s]\n", wide_to_utf8(r->text).c_str());
  return 0;
}

void record_post(ReportWindow, std::uint32_t message, std::uintptr_t, std::intptr_t) {
  // A post is stored with empty texts and style 0, so it still counts in seen.size().
  seen.push_back({message, u"", u"", 0});
  std::fprintf(stderr, "[posted %u]\n", message);
}

class Log : public testing::Test {
 protected:
  void SetUp() override {
    // The vector outlives each test, so entries of an earlier one would upset the size checks.
    seen.clear();
    log_set_report_channel({record_send, record_post});
    log_set_report_window(&window_object);
  }
  // Takes away only the window; the channel stays set until the next SetUp sets it again.
  void TearDown() override { log_set_report_window(nullptr); }
};

TEST_F(Log, ErrorReachesWindowAndReturns) {
  log_error("Key length %d is insufficient for 3DES.", 8);
  // Stops the test here if nothing came, because seen[0] would then be out of range.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, 1129u);
  EXPECT_EQ(seen[0].caption, u"Quorvane:ERROR");
  EXPECT_EQ(seen[0].text, u"Key length 8 is insufficient for 3DES.");
  EXPECT_EQ(seen[0].style, 16u);
}

TEST_F(Log, ErrorTakesUtf16TextArguments) {
  // Both arguments are shorter than their precisions of 100 and 200, so they must arrive uncut,
  // the non-ASCII letter included.
  log_error("Unsupported cipher %.100s used in key file %.200s.", u"idea", u"/tmp/k\u00e9y");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, u"Unsupported cipher idea used in key file /tmp/k\u00e9y.");
}

TEST_F(Log, LongReportIsCutTo1023Units) {
  std::u16string long_text(3000, u'x');
  log_error("%s", long_text.c_str());
  // One entry means the other 1977 units are dropped, not sent on as a second report.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, std::u16string(1023, u'x'));
}

TEST_F(Log, ShowMessageIsInformation) {
  show_message(u"Could not open ini file for writing.");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].caption, u"Quorvane:Message");
  EXPECT_EQ(seen[0].text, u"Could not open ini file for writing.");
  EXPECT_EQ(seen[0].style, 64u);
}

TEST_F(Log, DebugSendsNothing) {
  log_debug("Calling cleanup 0x%lx(0x%lx)", 1UL, 2UL);
  EXPECT_TRUE(seen.empty());
}

// Only fatal reports, which end the program, are written to stderr (the death tests below).
TEST_F(Log, ErrorsAndMessagesAreNotWrittenToStderr) {
  testing::internal::CaptureStderr();
  log_error("Key length %d is insufficient for 3DES.", 8);
  show_message(u"Could not open ini file for writing.");
  // From here on the two calls must add nothing, so the captured text ends after the two lines
  // that record_send itself wrote.
  log_set_report_window(nullptr);
  log_error("nobody listens");
  show_message(u"nobody listens");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[window got Key length 8 is insufficient for 3DES.]\n[window got Could not open ini file for writing.]\n");
}

TEST_F(Log, ReportsWithoutWindowGoNowhere) {
  log_set_report_window(nullptr);
  log_error("nobody listens");
  EXPECT_TRUE(seen.empty());
}

using LogDeathTest = Log;

TEST_F(LogDeathTest, FatalReachesWindowPostsEndAndExitsWithFailure) {
  // The pattern fixes the order: stderr line, window report, then the posted message. The closing
  // $ also proves that log_fatal does not return, since "after fatal" would follow the posted
  // line.
  EXPECT_EXIT(
      {
        log_fatal("xmalloc: out of memory (allocating %d bytes)", 12);
        std::fprintf(stderr, "after fatal\n");
      },
      testing::ExitedWithCode(1),
      "Quorvane:FATAL ERROR: xmalloc: out of memory \\(allocating 12 bytes\\)\n"
      "\\[window got xmalloc: out of memory \\(allocating 12 bytes\\)\\]\n"
      "\\[posted 1126\\]\n$");
}

TEST_F(LogDeathTest, FatalBeforeWindowExistsStillEnds) {
  log_set_report_window(nullptr);
  // Anchored at both ends, so a window or posted line would fail the match.
  EXPECT_EXIT(log_fatal("early"), testing::ExitedWithCode(1), "^Quorvane:FATAL ERROR: early\n$");
}

// The context pointer given to log_add_cleanup comes back here as the text to print.
void say(void* context) { std::fprintf(stderr, "[cleanup %s]\n", static_cast<const char*>(context)); }
void fail_inside(void*) { log_fatal("inner"); }

TEST_F(LogDeathTest, CleanupsRunNewestFirst) {
  EXPECT_EXIT(
      {
        log_add_cleanup(say, const_cast<char*>("A"));
        log_add_cleanup(say, const_cast<char*>("B"));
        log_fatal("outer");
      },
      testing::ExitedWithCode(1), "\\[cleanup B\\]\n\\[cleanup A\\]\n\\[posted 1126\\]\n$");
}

TEST_F(LogDeathTest, FatalDuringCleanupsEndsAtOnce) {
  // fail_inside was added last and so runs first. Its own log_fatal reports "inner" and ends the
  // program: the cleanup for A never runs, and 1126 is posted once, not once per fatal call.
  EXPECT_EXIT(
      {
        log_add_cleanup(say, const_cast<char*>("A"));
        log_add_cleanup(fail_inside, nullptr);
        log_fatal("outer");
      },
      testing::ExitedWithCode(1),
      "Quorvane:FATAL ERROR: outer\n\\[window got outer\\]\n"
      "Quorvane:FATAL ERROR: inner\n\\[window got inner\\]\n\\[posted 1126\\]\n$");
}

}  // namespace
}  // namespace qvk
