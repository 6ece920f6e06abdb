// SPDX-License-Identifier: BSD-2-Clause
// The program itself, each command through a pipe.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>

#include "app/texts.h"
#include "cli_fixture.h"
#include "support/control_characters.h"
#include "keylib/authfile.h"
#include "platform/xmalloc.h"

namespace qvk {
namespace {

using Lines = std::vector<std::string>;

// Told after a key of fewer than 2048 bits is made.
constexpr char weak[] =
    "qv-keygen-cli: Keys of fewer than 2048 bits are weak; --bits 2048 or more is better where the device takes it.";
constexpr char first_prompt[] = "Passphrase (empty for no passphrase): ";
constexpr char again_prompt[] = "Same passphrase again: ";
constexpr char comment_prompt[] = "Comment: ";
// From a pipe the command then ends: it does not ask again.
constexpr char mismatch[] = "qv-keygen-cli: Passphrases do not match.";
constexpr char canceled[] = "qv-keygen-cli: Canceled by user.";
constexpr char ended[] = "qv-keygen-cli: The input has ended.";

using Generate = CliTest;

TEST_F(Generate, WithPassphraseSavesBothFilesAndTellsTheFingerprint) {
  test::ChildResult r = run({"generate", id}, "Tr0ub4dor&3\nTr0ub4dor&3\nme@router rack 4\n");
  EXPECT_EQ(r.status, 0) << r.err;

  std::optional<test::OpenedIdentity> file = open(id_, "Tr0ub4dor&3");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->cipher, 3);
  EXPECT_EQ(file->comment, "me@router rack 4");
  EXPECT_EQ(BN_num_bits(file->key.n.get()), 1024);
  EXPECT_EQ(mode_of(id_), 0600u);
  EXPECT_EQ(read_file(pub_), key_line(file->key, "me@router rack 4"));

  EXPECT_EQ(lines_of(r.out), (Lines{"Your identification has been saved in " + id + ".",
                                    "Your public key has been saved in " + id + ".pub. The key fingerprint is: 1024 " +
                                        fingerprint(file->key) + " me@router rack 4"}));
  EXPECT_EQ(lines_of(r.err), (Lines{first_prompt, again_prompt, comment_prompt, weak}));
  expect_secret_nowhere(r, "Tr0ub4dor&3");
}

// The line that shows the work on a key is for a terminal: a log gets none.
TEST_F(Generate, NoProgressLineWhereStandardErrorIsNoTerminal) {
  test::ChildResult r = test::run_child(QVK_CLI_HOOKED_PROGRAM, {"generate", id}, "\n\nc\n",
                                        {dir_, {"HOME=" + home_.string(), "QVK_TEST_PROGRESS_AT_ONCE=1"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.err), (Lines{first_prompt, again_prompt, comment_prompt, weak}));
}

TEST_F(Generate, EmptyPassphraseSavesInTheClear) {
  test::ChildResult r = run({"generate", id}, "\n\n\n");
  EXPECT_EQ(r.status, 0) << r.err;
  std::optional<test::OpenedIdentity> file = open(id_, "");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->cipher, 0);
  EXPECT_EQ(read_file(pub_), key_line(file->key, ""));
  EXPECT_EQ(lines_of(r.out).back(),
            "Your public key has been saved in " + id + ".pub. The key fingerprint is: 1024 " + fingerprint(file->key) + " ");
}

// From a pipe the lines are meant for the prompts in turn: after a mismatch the next line is
// no passphrase, so the command ends (at a terminal it asks again).
TEST_F(Generate, MismatchFromAPipeEndsWithoutAKey) {
  test::ChildResult r = run({"generate", id}, "first try\nfirst tyr\nmy comment\nmy comment\nc\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lines_of(r.err), (Lines{first_prompt, again_prompt, mismatch}));
  EXPECT_FALSE(std::filesystem::exists(id_));
  EXPECT_FALSE(std::filesystem::exists(pub_));
  expect_secret_nowhere(r, "first t");
}

// From a pipe the answer is read as at a terminal, but the question is shown to no one: a file
// kept is told in one line.
TEST_F(Generate, ExistingFileIsKeptOnNoAndReplacedOnYes) {
  write_file(id_, "the old key");
  const std::string kept = "qv-keygen-cli: " + id + ": already exists; not overwritten (use --force)";
  for (const char* input : {"n\nunused\nunused\n", "", "\n"}) {
    SCOPED_TRACE(input);
    test::ChildResult no = run({"generate", id}, input);
    EXPECT_EQ(no.status, 1);
    EXPECT_EQ(no.out, "");
    EXPECT_EQ(no.err, kept + "\n");
    EXPECT_EQ(read_file(id_), "the old key");
    EXPECT_FALSE(std::filesystem::exists(pub_));
  }

  test::ChildResult yes = run({"generate", id}, "yes\npw\npw\nnew\n");
  EXPECT_EQ(yes.status, 0) << yes.err;
  EXPECT_EQ(lines_of(yes.err), (Lines{first_prompt, again_prompt, comment_prompt, weak}));
  EXPECT_TRUE(open(id_, "pw").has_value());
}

// The end of input at any prompt is told as such and ends the command before a key is made;
// nothing is written.
TEST_F(Generate, EndOfInputAtAnyPromptFailsWritingNothing) {
  const struct {
    const char* input;
    Lines err;
  } cases[] = {
      {"", {first_prompt, ended}},
      {"pw\n", {first_prompt, again_prompt, ended}},
      {"pw\npw\n", {first_prompt, again_prompt, comment_prompt, ended}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    test::ChildResult r = run({"generate", id}, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines_of(r.err), c.err);
    EXPECT_FALSE(std::filesystem::exists(id_));
    EXPECT_FALSE(std::filesystem::exists(pub_));
  }
}

TEST_F(Generate, LastLineWithoutLineFeedIsTaken) {
  test::ChildResult r = run({"generate", id}, "pw\npw\nno line feed");
  EXPECT_EQ(r.status, 0) << r.err;
  std::optional<test::OpenedIdentity> file = open(id_, "pw");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->comment, "no line feed");
}

// Lines piped from a file made on Windows: the CR before each LF is no part of the input, so
// the key opens with the passphrase as typed.
TEST_F(Generate, CarriageReturnsBeforeLineFeedsAreDropped) {
  test::ChildResult r = run({"generate", id}, "pass\r\npass\r\nfrom windows\r\n");
  EXPECT_EQ(r.status, 0) << r.err;
  std::optional<test::OpenedIdentity> file = open(id_, "pass");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->comment, "from windows");
  EXPECT_FALSE(open(id_, "pass\r").has_value());

  test::ChildResult change = run({"passphrase", id}, "pass\r\nnew\r\nnew\r\n");
  EXPECT_EQ(change.status, 0) << change.err;
  EXPECT_TRUE(open(id_, "new").has_value());
}

// A passphrase that is not UTF-8 would reach the file changed: it is refused instead.
TEST_F(Generate, InputThatIsNotTextCancels) {
  for (std::string input : {std::string("caf\xE9\ncaf\xE9\nc\n"), std::string("pass\0word\npass\0word\nc\n", 22)}) {
    test::ChildResult r = run({"generate", id}, input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_of(r.err),
              (Lines{first_prompt, "qv-keygen-cli: The input is not UTF-8 text, or it holds a zero byte.", canceled}));
    EXPECT_FALSE(std::filesystem::exists(id_));
  }
}

// A folder or a FIFO at the path fails before the notice, the key and every question.
TEST_F(Generate, WhatIsNoRegularFileAtThePathFailsAtOnce) {
  const struct {
    const char* name;
    void (*make)(const std::filesystem::path&);
    int error;
  } cases[] = {
      {"folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, EISDIR},
      {"FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, ENOTSUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path at = dir_ / c.name;
    c.make(at);
    test::ChildResult r = run({"generate", at.string()}, "y\npw\npw\nc\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::string reason = c.error == EISDIR ? std::strerror(EISDIR) : texts::not_a_regular_file;
    EXPECT_EQ(r.err, "qv-keygen-cli: " + at.string() + ": Saving the key failed: " + reason + ".\n");
    EXPECT_EQ(std::filesystem::status(at).type(),
              c.error == EISDIR ? std::filesystem::file_type::directory : std::filesystem::file_type::fifo);
    EXPECT_FALSE(std::filesystem::exists(at.string() + ".pub"));
  }
}

// A key of the size asked, as the key library reads it back, with the exponent every key has.
TEST_F(Generate, BitsMakeAKeyOfThatSize) {
  test::ChildResult r = run({"generate", id, "--bits", "2048"}, "\n\nbig\n");
  EXPECT_EQ(r.status, 0) << r.err;
  RsaKey key;
  char* found = nullptr;
  ASSERT_EQ(identity_load_private(id.c_str(), "", key, &found), 1);
  XText comment(found);
  EXPECT_EQ(BN_num_bits(key.n.get()), 2048);
  EXPECT_TRUE(BN_is_word(key.e.get(), 35));
  EXPECT_STREQ(comment.get(), "big");
  EXPECT_EQ(read_file(pub_), key_line(key, "big"));
  EXPECT_EQ(lines_of(r.out).back(), "Your public key has been saved in " + id + ".pub. The key fingerprint is: 2048 " +
                                        fingerprint(key) + " big");
}

// No to the overwrite question costs no key: the question comes first, and an 8192-bit key
// (seconds of work) is never made.
TEST_F(Generate, NoToOverwriteEndsAtOnceWithoutMakingAKey) {
  write_file(id_, "the old key");
  auto started = std::chrono::steady_clock::now();
  test::ChildResult r = run({"generate", "--bits", "8192", id}, "n\n");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lines_of(r.err), (Lines{"qv-keygen-cli: " + id + ": already exists; not overwritten (use --force)"}));
  EXPECT_EQ(read_file(id_), "the old key");
  EXPECT_FALSE(std::filesystem::exists(pub_));
  EXPECT_LT(took, std::chrono::seconds(5));
}

// What stands at FILE.pub and cannot be written stops Generate and Change comment before
// anything is asked or changed, with the system's reason on the same line.
TEST_F(CliTest, UnwritablePublicKeyFileFailsFirstWithTheReason) {
  const struct {
    const char* name;
    void (*make)(const std::filesystem::path& pub);
    std::string reason;
  } obstacles[] = {
      {"folder", [](const std::filesystem::path& pub) { std::filesystem::create_directory(pub); },
       std::strerror(EISDIR)},
      {"link to a FIFO",
       [](const std::filesystem::path& pub) {
         ASSERT_EQ(mkfifo((pub.string() + ".fifo").c_str(), 0600), 0);
         std::filesystem::create_symlink(pub.filename().string() + ".fifo", pub);
       },
       texts::not_a_regular_file},
  };
  for (const auto& o : obstacles) {
    for (const char* command : {"generate", "comment"}) {
      SCOPED_TRACE(std::string(o.name) + ", " + command);
      for (const auto& e : std::filesystem::directory_iterator(dir_))
        if (e.path() != home_) std::filesystem::remove_all(e.path());
      bool has_identity = std::string(command) == "comment";
      if (has_identity) write_identity(0, "", "old comment");
      std::string before = has_identity ? read_file(id_) : "";
      o.make(pub_);
      test::ChildResult r = run({command, id}, "y\n\n\nnew comment\n");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(lines_of(r.err),
                (Lines{"qv-keygen-cli: " + pub_.string() + ": Could not save your public key: " + o.reason + "."}));
      EXPECT_EQ(std::filesystem::exists(id_) ? read_file(id_) : "", before);
    }
  }
}

using Public = CliTest;

// The line is the one Generate wrote to FILE.pub, whatever cipher the identity file has.
TEST_F(Public, ShowsTheLineOfThePublicKeyFileForEveryCipher) {
  test::ChildResult made = run({"generate", id}, "\n\nme@rack 4\n");
  ASSERT_EQ(made.status, 0) << made.err;
  std::string written = read_file(pub_);
  std::optional<test::OpenedIdentity> opened = open(id_, "");
  ASSERT_TRUE(opened.has_value());
  const std::filesystem::path copy = dir_ / "copy";
  const struct {
    int cipher;
    const char* passphrase;
  } cases[] = {{0, ""}, {3, "three des"}, {6, "blow fish"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    test::Bytes file = test::identity_file(c.cipher, c.passphrase, opened->key, "me@rack 4");
    write_file(copy, std::string(file.begin(), file.end()));
    test::ChildResult r = run({"public", copy.string()}, "a passphrase that is never asked\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, written);
    EXPECT_EQ(r.err, "");
  }
  test::ChildResult own = run({"public", id});
  EXPECT_EQ(own.out, written);
  // And one that Generate encrypted itself.
  test::ChildResult locked = run({"generate", (dir_ / "locked").string()}, "pw\npw\nlocked\n");
  ASSERT_EQ(locked.status, 0) << locked.err;
  test::ChildResult r = run({"public", (dir_ / "locked").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, read_file(dir_ / "locked.pub"));
}

TEST_F(Public, OfWhatIsNoIdentityFileFails) {
  write_file(pub_, key_line(some_key(0), "a key line"));
  std::filesystem::create_directory(dir_ / "folder");
  const struct {
    std::filesystem::path file;
    std::string reason;
  } cases[] = {{id_, ": No such file or directory"}, {pub_, ": not a valid key file"}, {dir_ / "folder", ": Is a directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    test::ChildResult r = run({"public", c.file.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qv-keygen-cli: " + c.file.string() + c.reason + "\n");
  }
}

using ChangePassphrase = CliTest;

TEST_F(ChangePassphrase, WrongOldPassphraseFailsThenTheRightOneChangesIt) {
  write_identity(3, "old secret", "admin@switch");
  std::string before = read_file(id_);

  test::ChildResult wrong = run({"passphrase", id}, "old secreT\n");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(lines_of(wrong.err), (Lines{"Old passphrase: ", "qv-keygen-cli: " + id + ": Bad passphrase."}));
  EXPECT_EQ(read_file(id_), before);

  test::ChildResult right = run({"passphrase", id}, "old secret\nnew secret\nnew secret\n");
  EXPECT_EQ(right.status, 0) << right.err;
  EXPECT_EQ(lines_of(right.out),
            (Lines{"Key has comment 'admin@switch'", "Your identification has been saved with the new passphrase."}));
  EXPECT_EQ(lines_of(right.err), (Lines{"Old passphrase: ", "New passphrase (empty for no passphrase): ", again_prompt}));
  std::optional<test::OpenedIdentity> file = open(id_, "new secret");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->cipher, 3);
  EXPECT_EQ(file->comment, "admin@switch");
  EXPECT_EQ(BN_cmp(file->key.d.get(), some_key(0).d.get()), 0);
  EXPECT_EQ(mode_of(id_), 0600u);
  EXPECT_FALSE(std::filesystem::exists(pub_));
  for (const auto& secret : {"old secret", "new secret"}) expect_secret_nowhere(right, secret);
}

TEST_F(ChangePassphrase, DifferentNewPassphrasesFailAndKeepTheFile) {
  write_identity(0, "", "c");
  std::string before = read_file(id_);
  test::ChildResult r = run({"passphrase", id}, "one\ntwo\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines_of(r.out), (Lines{"Key has comment 'c'"}));
  EXPECT_EQ(lines_of(r.err), (Lines{"New passphrase (empty for no passphrase): ", again_prompt, mismatch}));
  EXPECT_EQ(read_file(id_), before);
}

// From a pipe, the end of input at any command's prompt is told as such, not as a cancel,
// and the file stays as it was.
TEST_F(ChangePassphrase, EndOfInputAtAnyPromptIsToldAndKeepsTheFile) {
  const struct {
    const char* command;
    int cipher;
    const char* input;
    Lines err;
  } cases[] = {
      {"passphrase", 3, "", {"Old passphrase: ", ended}},
      {"passphrase", 3, "pw\n", {"Old passphrase: ", "New passphrase (empty for no passphrase): ", ended}},
      {"passphrase", 3, "pw\nnew\n",
       {"Old passphrase: ", "New passphrase (empty for no passphrase): ", again_prompt, ended}},
      {"comment", 3, "", {"Passphrase: ", ended}},
      {"comment", 0, "", {"New comment: ", ended}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.input);
    write_identity(c.cipher, "pw", "c");
    std::string before = read_file(id_);
    test::ChildResult r = run({c.command, id}, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_of(r.err), c.err);
    EXPECT_EQ(read_file(id_), before);
  }
}

using ChangeComment = CliTest;

TEST_F(ChangeComment, RewritesBothFilesUnderTheSamePassphrase) {
  write_identity(6, "blow fish", "old comment");
  test::ChildResult r = run({"comment", id}, "blow fish\nnew comment, with spaces\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out),
            (Lines{"Key now has comment 'old comment'", "The comment in your key file has been changed."}));
  EXPECT_EQ(lines_of(r.err), (Lines{"Passphrase: ", "New comment: "}));
  std::optional<test::OpenedIdentity> file = open(id_, "blow fish");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->cipher, 3);
  EXPECT_EQ(file->comment, "new comment, with spaces");
  EXPECT_EQ(read_file(pub_), key_line(some_key(0), "new comment, with spaces"));
  expect_secret_nowhere(r, "blow fish");
}

// The identity file is read once: another file renamed over it after its public half was taken
// changes nothing of what the command opens, and the key it read is the one saved, whole.
TEST_F(CliTest, AFileSwappedBetweenTheHalvesIsNotRead) {
  const struct {
    std::vector<std::string> args;
    const char* input;
    const char* saved_passphrase;
    const char* saved_comment;
  } cases[] = {
      {{"passphrase", id}, "first\nnew\nnew\n", "new", "first's"},
      {{"comment", id}, "first\nchanged\n", "first", "changed"},
  };
  const std::filesystem::path other = dir_ / "other";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    write_identity(3, "first", "first's", 0);
    test::Bytes swapped = test::identity_file(3, "second", some_key(1), "second's");
    write_file(other, std::string(swapped.begin(), swapped.end()));
    test::ChildResult r = test::run_child(QVK_CLI_HOOKED_PROGRAM, c.args, c.input,
                                          {dir_, {"HOME=" + home_.string(), "QVK_TEST_SWAP_IN=" + other.string()}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Bad passphrase."), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(other)) << "the hook did not run";
    std::optional<test::OpenedIdentity> file = open(id_, c.saved_passphrase);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->comment, c.saved_comment);
    EXPECT_EQ(BN_cmp(file->key.n.get(), some_key(0).n.get()), 0);
    if (c.args[0] == "comment") {
      EXPECT_EQ(read_file(pub_), key_line(some_key(0), "changed"));
    }
  }
}

// Each kind of control character a line can carry is refused at the prompt, which asks
// again; the identity file and its public key file get the clean comment.
TEST_F(ChangeComment, CommentHoldingControlCharactersIsAskedAgain) {
  write_identity(0, "", "old comment");
  std::string input;
  Lines expected_err{"New comment: "};
  for (const test::CharacterCase& c : test::control_characters) {
    if (c.code == 0x0A) continue;  // it ends the line
    input += "me" + test::utf8(c.code) + "you\n";
    expected_err.push_back("qv-keygen-cli: The text holds control characters.");
    expected_err.push_back("New comment: ");
  }
  test::ChildResult r = run({"comment", id}, input + "me you\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.err), expected_err);
  std::optional<test::OpenedIdentity> file = open(id_, "");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->comment, "me you");
  EXPECT_EQ(read_file(pub_), key_line(some_key(0), "me you"));
}

using Fingerprint = CliTest;

TEST_F(Fingerprint, OfAnIdentityFileAsksNothing) {
  write_identity(3, "locked", "ups@closet");
  test::ChildResult r = run({"fingerprint", id});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1024 " + fingerprint(some_key(0)) + " ups@closet\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Fingerprint, OfAThreeKeyFileOneLinePerKeyInFileOrder) {
  write_file(pub_, "# keys of the lab\n" + key_line(some_key(0), "first") + "\n   \t\n" +
                       key_line(some_key(1), "").substr(0, key_line(some_key(1), "").size() - 2) + "\n" +
                       "not a key line\n" + key_line(some_key(2), "third one"));
  test::ChildResult r = run({"fingerprint", pub_.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out), (Lines{"1024 " + fingerprint(some_key(0)) + " first",
                                    "1024 " + fingerprint(some_key(1)) + " no comment",
                                    "1024 " + fingerprint(some_key(2)) + " third one"}));
  // Blank lines and those that begin with '#' are not counted.
  EXPECT_EQ(r.err, "qv-keygen-cli: " + pub_.string() + ": 1 line holds no protocol 1 key\n");
}

// Blanks pad a key line to any length: one of 16383 bytes with its line feed (a CR LF
// counting as one) is read, one byte more is passed over.
TEST_F(Fingerprint, KeyLinesUpTo16383BytesWithTheirLineFeedAreRead) {
  std::string key = key_line(some_key(0), "edge");
  auto padded = [&](std::size_t with_line_feed) { return std::string(with_line_feed - key.size(), ' ') + key; };
  const struct {
    std::string content;
    bool read;
  } cases[] = {{padded(16383), true}, {padded(16384), false}, {padded(16383).insert(16382, "\r"), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.size());
    write_file(pub_, c.content + key_line(some_key(1), "next"));
    test::ChildResult r = run({"fingerprint", pub_.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> expected;
    if (c.read) expected.push_back("1024 " + fingerprint(some_key(0)) + " edge");
    expected.push_back("1024 " + fingerprint(some_key(1)) + " next");
    EXPECT_EQ(lines_of(r.out), expected);
    EXPECT_EQ(r.err, c.read ? "" : "qv-keygen-cli: " + pub_.string() + ": 1 line holds no protocol 1 key\n");
  }
}

TEST_F(Fingerprint, OfAMissingFileFails) {
  test::ChildResult r = run({"fingerprint", id});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qv-keygen-cli: " + id + ": No such file or directory\n");
}

// A comment cannot break the one line per key, nor send the terminal commands.
TEST_F(Fingerprint, ControlCharactersInACommentBecomeSpaces) {
  write_identity(0, "", "two\nlines\r\x1b[2J\x7f\xc2\x9b" "end\ttab");
  test::ChildResult r = run({"fingerprint", id});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1024 " + fingerprint(some_key(0)) + " two lines  [2J  end tab\n");
}

TEST_F(Fingerprint, OutputThatCannotBeWrittenFails) {
  write_identity(0, "", "c");
  test::ChildResult r = test::run_child(program_, {"fingerprint", id}, "", {dir_, {}, /*out_to_full=*/true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qv-keygen-cli: standard output: No space left on device\n");
}

// Only generate makes a key, so only it needs to know that key generation works: with a
// self-test that fails, the other commands do their work, and generate (whose test ran beside
// its questions) saves nothing and ends with the failure.
TEST_F(CliTest, OnlyGenerateRunsTheSelfTest) {
  write_identity(0, "", "c");
  const struct {
    std::vector<std::string> args;
    const char* input;
    int status;
  } cases[] = {
      {{"fingerprint", id}, "", 0},
      {{"public", id}, "", 0},
      {{"passphrase", id}, "\n\n", 0},
      {{"comment", id}, "c2\n", 0},
      {{"generate", (dir_ / "new").string()}, "\n\nc\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    test::ChildResult r = test::run_child(QVK_CLI_HOOKED_PROGRAM, c.args, c.input,
                                          {dir_, {"HOME=" + home_.string(), "QVK_TEST_SELF_TEST_FAILS=1"}});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.err.find("rsa_alive"), std::string::npos) << r.err;
    } else {
      EXPECT_TRUE(r.err.ends_with("\nqv-keygen-cli: rsa_alive() failed.\n")) << r.err;
      EXPECT_EQ(r.err.find("saved"), std::string::npos) << r.err;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "new"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "new.pub"));
}

// A log can tell the program's lines from others': each line a failing run writes to stderr
// begins with its name, but for its prompts and questions.
TEST_F(CliTest, EveryStderrLineButAPromptBeginsWithTheProgramsName) {
  write_identity(3, "right", "c");
  const std::set<std::string> prompts{first_prompt, again_prompt, comment_prompt, "Old passphrase: ",
                                      "Passphrase: ", "New passphrase (empty for no passphrase): ", "New comment: "};
  const struct {
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {{"passphrase", id}, "wrong\n"},
      {{"passphrase", id}, "right\none\ntwo\n"},
      {{"comment", id}, "right\n"},
      {{"generate", id}, "n\n"},
      {{"generate", (dir_ / "fresh").string()}, "a\nb\n"},
      {{"generate", (dir_ / "fresh").string()}, "caf\xE9\n"},
      {{"fingerprint", (dir_ / "missing").string()}, ""},
      {{"public", (dir_ / "missing").string()}, ""},
      {{"generate", "--bits", "12"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.input);
    test::ChildResult r = run(c.args, c.input);
    EXPECT_NE(r.status, 0);
    ASSERT_FALSE(r.err.empty());
    for (const std::string& line : lines_of(r.err))
      EXPECT_TRUE(line.starts_with("qv-keygen-cli: ") != prompts.contains(line)) << line;
  }
}

// Every command on a folder ends with its failure and the failure status.
TEST_F(CliTest, FolderAsFileFailsInEveryCommand) {
  std::filesystem::create_directory(id_);
  const struct {
    const char* command;
    const char* input;
    std::string last_err;
  } cases[] = {
      {"generate", "y\npw\npw\nc\n", "qv-keygen-cli: " + id + ": Saving the key failed: Is a directory."},
      {"passphrase", "", "qv-keygen-cli: " + id + ": Is a directory"},
      {"comment", "", "qv-keygen-cli: " + id + ": Is a directory"},
      {"fingerprint", "", "qv-keygen-cli: " + id + ": Is a directory"},
      {"public", "", "qv-keygen-cli: " + id + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    test::ChildResult r = run({c.command, id}, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(lines_of(r.err).back(), c.last_err);
  }
}

// --- Without /proc ---

// In a mount namespace of its own with /proc unmounted, as a plain chroot or a rescue system
// has it: the commands that save work, and root's save through a user's link still reaches
// nothing the user may not write.
// A .pub of another user's beside root's path: generate and comment stop before they ask
// anything and make nothing; passphrase and public work as ever.
TEST_F(CliTest, PublicKeyFileOfAnotherUserStopsOnlyTheCommandsThatWriteIt) {
  if (geteuid() != 0) GTEST_SKIP() << "files of another user need root";
  ASSERT_EQ(run({"generate", id}, "\n\nroot's\n").status, 0);
  const std::filesystem::path fresh = dir_ / "fresh";
  for (const std::filesystem::path& planted : {pub_, dir_ / "fresh.pub"}) {
    write_file(planted, "the user's\n");
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
  }
  const std::string before = read_file(id_);
  const struct {
    std::vector<std::string> args;
    std::string pub;
  } cases[] = {{{"generate", fresh.string()}, fresh.string() + ".pub"}, {{"comment", id}, pub_.string()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    test::ChildResult r = run(c.args, "\n\nnew\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_of(r.err), Lines{"qv-keygen-cli: " + c.pub + ": belongs to another user"});
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(fresh)));
  EXPECT_EQ(read_file(id_), before);
  EXPECT_EQ(read_file(pub_), "the user's\n");
  test::ChildResult r = run({"public", id});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("1024 ", 0), 0u) << r.out;
  r = run({"passphrase", id}, "new pass\nnew pass\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(open(id_, "new pass").has_value());
  EXPECT_EQ(read_file(pub_), "the user's\n");
}

class WithoutProc : public CliTest {
 protected:
  test::ChildResult run_without_proc(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> all = {"-m", "sh", "-c", "umount -l /proc && ! test -e /proc/self/fd && exec \"$@\"",
                                    "sh", program_.string()};
    all.insert(all.end(), args.begin(), args.end());
    return test::run_child("/usr/bin/unshare", all, input,
                           {dir_, {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / ".config").string()}});
  }
};

TEST_F(WithoutProc, CommandsSaveAndRootKeepsToTheUsersRights) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  if (run_without_proc({"--version"}, "").status != 0)
    GTEST_SKIP() << "no mount namespace without /proc here, or a build whose runtime needs /proc (sanitizers)";
  test::ChildResult r = run_without_proc({"generate", id}, "old pass\nold pass\nfirst\n");
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_without_proc({"comment", id}, "old pass\nsecond\n");
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_without_proc({"passphrase", id}, "old pass\nnew pass\nnew pass\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::optional<test::OpenedIdentity> file = open(id_, "new pass");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->comment, "second");
  EXPECT_EQ(read_file(pub_), key_line(file->key, "second"));
  EXPECT_EQ(mode_of(id_), 0600u);

  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::filesystem::path user = dir_ / "user", victim = dir_ / "root-only";
  std::filesystem::create_directory(user);
  ASSERT_EQ(chown(user.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(user.c_str(), 0700), 0);
  std::filesystem::copy_file(id_, victim);
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  std::string before = read_file(victim);
  std::filesystem::create_symlink(victim, user / "identity");
  ASSERT_EQ(lchown((user / "identity").c_str(), 65534, 65534), 0);
  const std::string link = (user / "identity").string();
  r = run_without_proc({"comment", link}, "new pass\nroot's\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines_of(r.err), Lines{"qv-keygen-cli: " + link + ": Permission denied"});
  r = run_without_proc({"generate", link}, "y\n\n\nroot's\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines_of(r.err).back(), "qv-keygen-cli: " + link + ": Saving the key failed: Permission denied.");
  EXPECT_EQ(read_file(victim), before);
  EXPECT_EQ(mode_of(victim), 0600u);
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(user)) names.insert(e.path().filename());
  EXPECT_EQ(names, std::set<std::string>{"identity"});
  std::set<std::string> top;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) top.insert(e.path().filename());
  EXPECT_EQ(top, (std::set<std::string>{"home", "identity", "identity.pub", "root-only", "user"}));
}

}  // namespace
}  // namespace qvk
