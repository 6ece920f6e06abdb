// SPDX-License-Identifier: BSD-2-Clause
#include <unistd.h>

#include <fstream>
#include <random>

#include "command_fixture.h"
#include "support/child.h"
#include "support/control_characters.h"

namespace qvk {
namespace {

using ui::MB_ICONERROR;
using ui::MB_ICONINFORMATION;

class ShowFingerprint : public CommandTest {
 protected:
  // Three different keys; small ones are enough to tell lines apart.
  static const std::vector<RsaKey>& keys() {
    static std::vector<RsaKey> all = [] {
      std::vector<RsaKey> k(3);
      for (RsaKey& key : k) {
        RsaKey pub;
        EXPECT_EQ(rsa_generate_key(key, pub, 512), 1);
      }
      return k;
    }();
    return all;
  }
  std::string line(int k) const {
    const RsaKey& key = keys()[static_cast<std::size_t>(k)];
    return std::to_string(BN_num_bits(key.n.get())) + " " + decimal(key.e.get()) + " " + decimal(key.n.get());
  }
  Shown shown_for(int k, const std::string& comment) {
    const RsaKey& key = keys()[static_cast<std::size_t>(k)];
    return box(std::to_string(BN_num_bits(key.n.get())) + "\n" + fingerprint_of(key) + "\n" + comment,
               MB_ICONINFORMATION);
  }
  Shown not_valid(const std::filesystem::path& p) const { return box(p.string() + " is not a valid key file.", MB_ICONERROR); }
};

TEST_F(ShowFingerprint, IdentityFileShowsItsPublicHalfWithoutAskingForThePassphrase) {
  ASSERT_EQ(identity_save(id_.c_str(), "locked", shared_key(), "the stored comment"), 1);
  use_path(id_);
  cmd_show_fingerprint();
  EXPECT_EQ(ui_.shown, std::vector<Shown>{box("1024\n" + fingerprint_of(shared_key()) + "\nthe stored comment",
                                              MB_ICONINFORMATION)});
}

// A comment from a file is shown on its line: each control character as a space, in the
// box of an identity file and in that of a key line alike.
TEST_F(ShowFingerprint, ControlCharactersOfACommentAreShownAsSpaces) {
  std::string comment = "a", shown = "a";
  for (const test::CharacterCase& c : test::control_characters) {
    if (c.code == 0x0A) continue;  // it would end the key line
    comment += test::utf8(c.code) + "b";
    shown += " b";
  }
  ASSERT_EQ(identity_save(id_.c_str(), "", shared_key(), ("two\nlines " + comment).c_str()), 1);
  write_file(pub_, line(0) + " " + comment + "\n");
  use_path(id_);
  cmd_show_fingerprint();
  use_path(pub_);
  cmd_show_fingerprint();
  EXPECT_EQ(ui_.shown, (std::vector<Shown>{box("1024\n" + fingerprint_of(shared_key()) + "\ntwo lines " + shown,
                                               MB_ICONINFORMATION),
                                           shown_for(0, shown)}));
}

// A file that starts as an identity file but is larger than 1 MiB is refused at once, by
// every command: the key line planted after its start is never read. A file of key lines
// that large is still read through.
TEST_F(ShowFingerprint, IdentityFileOverOneMebibyteIsRefusedAndKeyLineFilesAreNot) {
  ASSERT_EQ(identity_save(id_.c_str(), "", shared_key(), "c"), 1);
  std::string planted = "\n" + line(0) + " planted\n";
  {
    std::fstream f(id_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1 << 20);
    f << planted;
  }
  ASSERT_EQ(truncate(id_.c_str(), 0x80000000LL), 0);  // 2 GB, sparse
  for (Outcome (*command)() : {cmd_show_fingerprint, cmd_change_passphrase, cmd_change_comment}) {
    use_path(id_);
    ui_.shown.clear();
    command();
    EXPECT_EQ(ui_.shown, std::vector<Shown>{not_valid(id_)});
  }

  write_file(pub_, std::string((1 << 20) + 10, '#') + planted);
  use_path(pub_);
  ui_.shown.clear();
  cmd_show_fingerprint();
  EXPECT_EQ(ui_.shown, std::vector<Shown>{shown_for(0, "planted")});
}

TEST_F(ShowFingerprint, KeyLinesAmongCommentsBlanksAndALongLine) {
  std::string long_line(20000, 'x');
  std::string second_long(17000, 'y');
  write_file(pub_, "# a comment line\n"
                   "\n"
                   " \t  \n"
                   "  " + line(0) + " first key\n" +
                   long_line + "\n" +
                   "from=\"a b\",no-pty " + line(1) + "\n" +
                   line(2) + "\n" +
                   "0 " + line(0) + " after a zero field\n" +
                   "   # indented comment\n" +
                   second_long + "\n" +
                   line(1) + " last line without a line feed");
  use_path(pub_);
  ReportRecorder reports;
  cmd_show_fingerprint();

  EXPECT_EQ(ui_.shown, (std::vector<Shown>{shown_for(0, "first key"), shown_for(1, "from=\"a b\",no-pty"),
                                           shown_for(2, "no comment"), shown_for(0, "after a zero field"),
                                           shown_for(1, "last line without a line feed")}));
  // Each long line is reported with its first 40 characters and counted once.
  auto too_long = [](int number, const std::string& start) {
    return ansi_to_wide(("line " + std::to_string(number) + " too long: " + start.substr(0, 40) + "...").c_str());
  };
  EXPECT_EQ(reports.texts, (std::vector<std::u16string>{too_long(5, long_line), too_long(10, second_long)}));
}

TEST_F(ShowFingerprint, OnlyKeyLineWithoutAFinalLineFeedIsShown) {
  write_file(pub_, line(2) + " pasted without newline");
  use_path(pub_);
  cmd_show_fingerprint();
  EXPECT_EQ(ui_.shown, std::vector<Shown>{shown_for(2, "pasted without newline")});
}

// A key-line file is text: a zero byte ends it, and what came before it is shown. A file
// of zero bytes, however large (sparse, or /proc/self/pagemap), ends at once. In a child
// that the system ends after a few seconds: a reading to the end would not come back.
// A line that holds a zero byte is passed over and the lines after it are read; a run of
// 64 KiB of zero bytes ends the file, so that a sparse file ends at once.
TEST_F(ShowFingerprint, ZeroBytesPassOverTheirLineARunOfThemEndsTheKeyLines) {
  const std::string zero(1, '\0');
  struct Case {
    const char* name;
    std::string content;
    off_t sparse_size;  // the file is made this long with a hole at its end
    std::vector<Shown> expected;
  } cases[] = {
      {"key lines after a zero byte", line(0) + " first\n" + zero + "\n" + line(1) + " after\n", 0,
       {shown_for(0, "first"), shown_for(1, "after")}},
      {"zero byte inside a comment", line(0) + " before" + zero + "after\n" + line(1) + " next\n", 0,
       {shown_for(1, "next")}},
      {"a run of 64 KiB of zero bytes", line(0) + " first\n" + std::string(64 * 1024, '\0') + "\n" + line(1) + " after\n",
       0, {shown_for(0, "first")}},
      {"key line, then a hole of 10 GB", line(2) + " sparse\n", 10LL << 30, {shown_for(2, "sparse")}},
      {"a hole of 10 GB", "", 10LL << 30, {not_valid(pub_)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(pub_, c.content);
    if (c.sparse_size != 0) {
      ASSERT_EQ(truncate(pub_.c_str(), c.sparse_size), 0);
    }
    std::string ended = run_in_child(
        [&] {
          use_path(pub_);
          cmd_show_fingerprint();
          return ui_.shown == c.expected ? 0 : 1;
        },
        {.seconds = 5});
    EXPECT_EQ(ended, "exit 0");
  }
  std::filesystem::remove(pub_);
  std::string ended = run_in_child(
      [&] {
        use_path("/proc/self/pagemap");
        cmd_show_fingerprint();
        return ui_.shown == std::vector<Shown>{not_valid("/proc/self/pagemap")} ? 0 : 1;
      },
      {.seconds = 5});
  EXPECT_EQ(ended, "exit 0");
}

// The same file with a carriage return before every line feed, as copied from Windows.
std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

TEST_F(ShowFingerprint, CrlfFileShowsWhatItsLfFormShows) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<Shown> expected;
  } cases[] = {
      {"comment after the key", line(0) + " my comment\n", {shown_for(0, "my comment")}},
      {"leading field and no comment", "from=\"a b\",no-pty " + line(1) + "\n",
       {shown_for(1, "from=\"a b\",no-pty")}},
      {"no comment", line(2) + "\n", {shown_for(2, "no comment")}},
      {"blank after the key", line(2) + " \n", {shown_for(2, "no comment")}},
      {"comment lines, blank lines and two keys", "# c\n\n \t \n" + line(0) + " a\n" + line(1) + "\n",
       {shown_for(0, "a"), shown_for(1, "no comment")}},
      {"last line without line feed", line(0) + " first\n" + line(1) + " last",
       {shown_for(0, "first"), shown_for(1, "last")}},
      {"long line before a key", std::string(20000, 'x') + "\n" + line(0) + " after\n", {shown_for(0, "after")}},
      {"no key", "hello\nworld\n", {not_valid(pub_)}},
  };
  use_path(pub_);
  for (const Case& c : cases) {
    for (const std::string& content : {c.content, with_crlf(c.content)}) {
      SCOPED_TRACE(testing::Message() << c.name << (content == c.content ? " (LF)" : " (CRLF)"));
      write_file(pub_, content);
      ui_.shown.clear();
      cmd_show_fingerprint();
      EXPECT_EQ(ui_.shown, c.expected);
    }
  }
}

// Blanks before a key are passed over, so they pad a line to any length. The original's
// 16384-byte buffer held 16383 bytes and the terminator: the line feed (a CR LF read as one,
// as text mode did) counts, and a last line without one is taken as if it had it.
TEST_F(ShowFingerprint, LineOf16383BytesWithItsLineFeedIsRead) {
  auto padded = [&](std::size_t length) {
    std::string key = line(0) + " edge";
    return std::string(length - key.size(), ' ') + key;
  };
  struct Case {
    std::size_t length;
    const char* end;
    bool read;
  } cases[] = {{16382, "\n", true},  {16382, "\r\n", true},  {16382, "", true},
               {16383, "\n", false}, {16383, "\r\n", false}, {16383, "", false}};
  use_path(pub_);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " bytes, end " << testing::PrintToString(std::string(c.end)));
    bool last = *c.end == '\0';
    write_file(pub_, padded(c.length) + c.end + (last ? "" : line(1) + " next\n"));
    ui_.shown.clear();
    ReportRecorder reports;
    cmd_show_fingerprint();

    std::vector<Shown> expected;
    if (c.read) expected.push_back(shown_for(0, "edge"));
    if (!last) expected.push_back(shown_for(1, "next"));
    if (expected.empty()) expected.push_back(not_valid(pub_));
    EXPECT_EQ(ui_.shown, expected);
    std::vector<std::u16string> too_long;
    if (!c.read) too_long.push_back(ansi_to_wide(("line 1 too long: " + std::string(40, ' ') + "...").c_str()));
    EXPECT_EQ(reports.texts, too_long);
  }
}

// Reports other than fatal ones stay off standard error: the main dialog does not show
// them, and a big file of random bytes would print one for every 16 KiB.
TEST_F(ShowFingerprint, FileOfRandomBytesWritesNothingToStderr) {
  std::mt19937 random(20240611);
  std::string bytes(1 << 20, '\0');
  for (char& b : bytes) {
    b = static_cast<char>(random() & 0xFF);
    if (b == '\n' || b == '\0') b = ' ';  // one line, all of it too long
  }
  write_file(pub_, bytes);
  use_path(pub_);
  ReportRecorder reports;
  testing::internal::CaptureStderr();
  cmd_show_fingerprint();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ui_.shown, std::vector<Shown>{not_valid(pub_)});
  EXPECT_FALSE(reports.texts.empty()) << "the reports go to the report window";
}

TEST_F(ShowFingerprint, PublicKeyFileOfGenerateShowsNoCommentForAnEmptyOne) {
  write_file(pub_, line(2) + " \n");
  use_path(pub_);
  cmd_show_fingerprint();
  EXPECT_EQ(ui_.shown, std::vector<Shown>{shown_for(2, "no comment")});
}

TEST_F(ShowFingerprint, LeadingFieldWithoutKeyAfterItIsSkipped) {
  write_file(pub_, "from=\"unterminated quote " + line(0) + "\n" + "0\n" + line(1) + " ok\n");
  use_path(pub_);
  cmd_show_fingerprint();
  EXPECT_EQ(ui_.shown, std::vector<Shown>{shown_for(1, "ok")});
}

struct NotKeyCase {
  const char* name;
  std::string content;  // empty name: no file at all
};
void PrintTo(const NotKeyCase& c, std::ostream* os) { *os << c.name; }

class ShowFingerprintRefuses : public ShowFingerprint, public testing::WithParamInterface<NotKeyCase> {};

TEST_P(ShowFingerprintRefuses, FilesThatHoldNoKey) {
  if (std::string(GetParam().name) != "missing") write_file(pub_, GetParam().content);
  use_path(pub_);
  cmd_show_fingerprint();
  EXPECT_EQ(ui_.shown, std::vector<Shown>{not_valid(pub_)});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShowFingerprintRefuses,
    testing::Values(NotKeyCase{"missing", ""}, NotKeyCase{"empty", ""},
                    NotKeyCase{"text", "hello world\nnot a key\n"},
                    NotKeyCase{"signed_exponent", "512 -35 221 c\n"},
                    NotKeyCase{"binary", std::string("\0\x01\x02\n\xff\xfe", 6)},
                    NotKeyCase{"old_identification", "SSH PRIVATE KEY FILE FORMAT 1.0\n" + std::string(40, '\0')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShowFingerprint, FolderIsNotAKeyFile) {
  use_path(dir_);
  cmd_show_fingerprint();
  EXPECT_EQ(ui_.shown, std::vector<Shown>{not_valid(dir_)});
}

}  // namespace
}  // namespace qvk
