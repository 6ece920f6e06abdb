// SPDX-License-Identifier: BSD-2-Clause
// qv-keygen-cli as a script runs it: answers from options, a passphrase checked, quiet runs,
// errors and exact bytes a program can read, key lines passed over counted, identity files on
// standard input, and the note on weak keys.
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "cli_fixture.h"

namespace qvk {
namespace {

using Lines = std::vector<std::string>;
using json = nlohmann::json;
namespace fs = std::filesystem;

// The tables compare prompts with whole lines of standard error, so the blank at the end counts: a
// prompt that loses it fails the rows that expect it.
constexpr char first_prompt[] = "Passphrase (empty for no passphrase): ";
constexpr char again_prompt[] = "Same passphrase again: ";
constexpr char comment_prompt[] = "Comment: ";
// Two tests use this text differently: one table expects it as a complete line in a fixed place,
// while GenerateTellsThatAShortKeyIsWeak searches for it anywhere in standard error.
constexpr char weak[] =
    "qv-keygen-cli: Keys of fewer than 2048 bits are weak; --bits 2048 or more is better where the device takes it.";
// The text has 18 characters, but sizeof gives 19 because it counts the closing zero. The row
// "exactly 64 KiB" relies on that: 18 characters, one line feed and 65536 - 19 filler bytes make
// exactly 65536. Turning this array into a pointer would break the sum.
constexpr char secret[] = "Script-Secret-3301";

// Adds to CliTest a second temporary folder for passphrase files and lists, and helpers that build
// expected JSON objects and identity files. The tests drive the program through run and run_with,
// then check its status, its two output streams and the files it leaves behind.
class Scripts : public CliTest {
 protected:
  // Passphrase files lie apart from the keys, so that a search of the keys' folder for the
  // secret finds only what the program wrote.
  std::string pass_file(const std::string& name, const std::string& content) {
    // The path goes back as a string because it is placed straight into argument lists and
    // expected error texts.
    fs::path file = secrets_.path() / name;
    write_file(file, content);
    return file.string();
  }


  // Reads output as one JSON value per line. A value spread over several lines, or other text
  // mixed into the stream, makes json::parse throw and so fails the calling test.
  static std::vector<json> objects_of(const std::string& out) {
    std::vector<json> objects;
    for (const std::string& line : lines_of(out)) objects.push_back(json::parse(line));
    return objects;
  }

  // Holds just the fields that follow from the key itself. Callers add file, line, comment, cipher
  // and passphrase with update. Objects compare by content, so the order in which fields are added
  // or printed does not matter.
  json key_object(const RsaKey& key) {
    // The size is counted from the modulus, so an object expected for a generated key tells the
    // size it really has and not the one asked for.
    return {{"bits", BN_num_bits(key.n.get())},
            {"md5", fingerprint(key)},
            {"sha256", openssl_sha256_fingerprint(key.n.get(), key.e.get(), dir_ / ".sha")}};
  }

  // Writes an identity file at any path, for tests that need several files at once or unusual
  // names. The bytes come from the test library's builder and not from a run of the program, so
  // reading is tested apart from the program's own writing.
  void write_identity_at(const fs::path& at, int cipher, const std::string& passphrase, const std::string& comment,
                         int which = 0) {
    // The file is binary. Copying it through iterators keeps zero bytes, which a conversion by way
    // of a C string would cut at the first one.
    test::Bytes file = test::identity_file(cipher, passphrase, some_key(which), comment);
    write_file(at, std::string(file.begin(), file.end()));
  }

  TempFolder secrets_;
};

// What an option gives is never asked; what none gives is asked as without options. Each case
// tells the lines on standard error and what the identity file then holds.
TEST_F(Scripts, WhatAnOptionGivesIsNeverAsked) {
  // Expected when a file is in the way and standard input ends before the question is answered: no
  // answer counts as no.
  const std::string kept = "qv-keygen-cli: " + id + ": already exists; not overwritten (use --force)";
  const std::string pw = pass_file("pw", std::string(secret) + "\n");
  const std::string old_pw = pass_file("old", "old\n");
  const std::string empty = pass_file("empty", "");
  // In a row, before sets up the key, args and input drive one run, and the rest tells the
  // outcome. The set-up is a function because it must run after the loop has removed the files of
  // the row before; done while the table is built, the set-ups would overwrite one another.
  struct Case {
    const char* name;
    std::function<void()> before;
    std::vector<std::string> args;
    // Lines offered on standard input, including some that must stay unread. In "a wrong one
    // given" the input holds the passphrase that would open the key, so status 1 shows that the
    // program does not fall back to asking once an option has given one.
    std::string input;
    int status;
    Lines err;
    // What the identity file opens with afterwards, and its comment; null: as it was.
    const char* opens_with;
    // The default lets rows with a null opens_with leave the comment out, since nothing is
    // compared with it there.
    std::string comment = "";
  } cases[] = {
      {"generate, everything given", [] {}, {"generate", "--new-passphrase-file", pw, "--comment", "lab key", "--bits",
                                             "2048", id}, "", 0, {}, secret, "lab key"},
      {"generate, the comment given", [] {}, {"generate", "--comment", "given", id}, "typed\ntyped\n", 0,
       {first_prompt, again_prompt, weak}, "typed", "given"},
      {"generate, the passphrase given", [] {}, {"generate", "--new-passphrase-file", pw, id}, "typed comment\n", 0,
       {comment_prompt, weak}, secret, "typed comment"},
      {"generate, the empty passphrase from an empty file", [] {},
       {"generate", "--new-passphrase-file", empty, "--comment", "open", id}, "", 0, {weak}, "", "open"},
      {"generate over a file with --force", [&] { write_identity(0, "", "old key"); },
       {"generate", "--force", "--new-passphrase-file", pw, "--comment", "new key", id}, "", 0, {weak}, secret,
       "new key"},
      {"generate over a file, asked and not answered", [&] { write_identity(0, "", "old key"); },
       {"generate", "--new-passphrase-file", pw, "--comment", "new key", id}, "", 1, {kept}, nullptr},
      {"generate over a file, asked and answered", [&] { write_identity(0, "", "old key"); },
       {"generate", "--new-passphrase-file", pw, "--comment", "new key", id}, "y\n", 0, {weak}, secret,
       "new key"},
      {"passphrase, both given", [&] { write_identity(3, "old", "kept"); },
       {"passphrase", "--passphrase-file", old_pw, "--new-passphrase-file", pw, id}, "", 0, {}, secret, "kept"},
      {"passphrase of a key without one, the old one given", [&] { write_identity(0, "", "kept"); },
       {"passphrase", "--passphrase-file", old_pw, "--new-passphrase-file", pw, id}, "", 0, {}, secret, "kept"},
      {"passphrase, the new one asked", [&] { write_identity(6, "old", "kept"); },
       {"passphrase", "--passphrase-file", old_pw, id}, "n\nn\n",
       0, {"New passphrase (empty for no passphrase): ", again_prompt}, "n", "kept"},
      {"passphrase, the old one asked", [&] { write_identity(3, "old", "kept"); },
       {"passphrase", "--new-passphrase-file", pw, id}, "old\n", 0, {"Old passphrase: "}, secret, "kept"},
      {"passphrase, a wrong one given", [&] { write_identity(3, "other", "kept"); },
       {"passphrase", "--passphrase-file", old_pw, "--new-passphrase-file", pw, id}, "other\n", 1,
       {"qv-keygen-cli: " + id + ": Bad passphrase."}, nullptr},
      // The script of the report: its lines were read for prompts the key does not have.
      {"comment of a key without a passphrase", [&] { write_identity(0, "", "old"); },
       {"comment", "--comment", "new comment", id}, "\n\nnew comment\n", 0, {}, "", "new comment"},
      {"comment, both given", [&] { write_identity(3, "old", "old comment"); },
       {"comment", "--passphrase-file", old_pw, "--comment", "fresh", id}, "", 0, {}, "old", "fresh"},
      {"comment, the passphrase given", [&] { write_identity(3, "old", "old comment"); },
       {"comment", "--passphrase-file", old_pw, id}, "typed\n", 0, {"New comment: "}, "old", "typed"},
      {"comment with a control character", [&] { write_identity(0, "", "old"); },
       {"comment", "--comment", "tab\there", id}, "", 1, {"qv-keygen-cli: The text holds control characters."},
       nullptr},
      {"comment too long", [&] { write_identity(0, "", "old"); }, {"comment", "--comment", std::string(1024, 'c'), id},
       "", 1, {"qv-keygen-cli: The text is too long."}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both halves go, so that each row starts without a key. Otherwise a plain generate row would
    // meet the key of the row before and ask whether to overwrite it.
    fs::remove(id_);
    fs::remove(pub_);
    c.before();
    // Taken after the set-up and before the run, so it holds the old key where there is one. The
    // empty string stands for no file, on both sides of the comparison below.
    std::string before = fs::exists(id_) ? read_file(id_) : "";
    test::ChildResult r = run(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(c.err.empty() ? Lines{} : lines_of(r.err), c.err) << r.err;
    // Nothing new was written in such a row, so the checks of passphrase, cipher and comment do
    // not apply to it.
    if (c.opens_with == nullptr) {
      EXPECT_EQ(fs::exists(id_) ? read_file(id_) : "", before);
      continue;
    }
    // Opening the file with the expected passphrase is the proof that the right one was used,
    // whether it came from a file or was typed. A failed ASSERT ends the whole test, so later rows
    // do not run.
    std::optional<test::OpenedIdentity> file = open(id_, c.opens_with);
    ASSERT_TRUE(file.has_value());
    // The expected cipher follows from the passphrase alone: 0 for an empty one, else 3. The row
    // "passphrase, the new one asked" starts from cipher 6 and must end with 3, so a new
    // passphrase does not carry the old cipher over.
    EXPECT_EQ(file->cipher, std::string(c.opens_with).empty() ? 0 : 3);
    EXPECT_EQ(file->comment, c.comment);
    // After generate and comment the public key file must carry the same key and the new comment.
    // Passphrase rows are not held to one, as their set-up writes the identity file alone.
    if (c.args[0] != "passphrase") {
      EXPECT_EQ(read_file(pub_), key_line(file->key, c.comment));
    }
    expect_secret_nowhere(r, secret);
  }
}

// A passphrase file gives its first line, from a file, a FIFO or a descriptor; what cannot be a
// passphrase ends the command before anything is asked or read.
TEST_F(Scripts, APassphraseFileIsReadAsASecret) {
  // The key is locked with the secret itself, so a row succeeds exactly when the program reads
  // those 18 characters and nothing more from the file.
  write_identity(3, secret, "c");
  // The FIFO lies in the secrets folder as well, and is made before the table because a row names
  // it.
  const std::string fifo = (secrets_.path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string opens = "The passphrase opens " + id + ".";
  const std::string bad = "qv-keygen-cli: " + id + ": Bad passphrase.";
  // Status 1 means that a passphrase was read and did not fit, as with a blank kept at the end of
  // the line. Status 4 means that the file could give none. Rows with status 4 put the right
  // passphrase on standard input, so a program that fell back to asking would end with 0 instead.
  struct Case {
    const char* name;
    std::string file;
    std::string input;
    int status;
    // Both texts stand without their line feed, which the loop adds. An empty text means that the
    // stream must stay wholly empty.
    std::string out, err;
  } cases[] = {
      {"one line", pass_file("a", std::string(secret) + "\n"), "", 0, opens, ""},
      {"CR LF and a second line", pass_file("b", std::string(secret) + "\r\nsecond\n"), "", 0, opens, ""},
      {"no line feed", pass_file("c", secret), "", 0, opens, ""},
      {"a blank after it", pass_file("d", std::string(secret) + " \n"), "", 1, "", bad},
      {"empty", pass_file("e", ""), "", 1, "", bad},
      {"standard input as /dev/fd/0", "/dev/fd/0", std::string(secret) + "\n", 0, opens, ""},
      {"a FIFO", fifo, "", 0, opens, ""},
      {"missing", (secrets_.path() / "missing").string(), secret, 4, "",
       "qv-keygen-cli: " + (secrets_.path() / "missing").string() + ": No such file or directory"},
      {"a folder", secrets_.path().string(), secret, 4, "",
       "qv-keygen-cli: " + secrets_.path().string() + ": Is a directory"},
      {"exactly 64 KiB", pass_file("f", std::string(secret) + "\n" + std::string(65536 - sizeof secret, 'x')), "", 0,
       opens, ""},
      {"over 64 KiB", pass_file("g", std::string(secret) + "\n" + std::string(65536, 'x')), secret, 4, "",
       "qv-keygen-cli: " + (secrets_.path() / "g").string() + ": more than 64 KiB, no passphrase file"},
      {"a zero byte in the line", pass_file("h", std::string("Script") + '\0' + "\n"), secret, 4, "",
       "qv-keygen-cli: " + (secrets_.path() / "h").string() + ": the passphrase holds a zero byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening a FIFO for writing blocks until somebody opens it for reading. The writer therefore
    // needs a thread of its own: done in this thread, the write would wait for a child not yet
    // started.
    std::thread writer;
    if (c.file == fifo) writer = std::thread([&] { write_file(fifo, std::string(secret) + "\n"); });
    test::ChildResult r = run({"check", "--passphrase-file", c.file, id}, c.input);
    // Joined after the run, when the child has opened the other end. A std::thread destroyed while
    // still joinable ends the whole test program, so this must come before the end of the loop
    // body.
    if (writer.joinable()) writer.join();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out.empty() ? "" : c.out + "\n");
    EXPECT_EQ(r.err, c.err.empty() ? "" : c.err + "\n");
    // Failing rows are searched too, because an error text could quote what was read from the
    // file.
    expect_secret_nowhere(r, secret);
  }
}

// check opens the private half and changes nothing; it asks only what no option gives.
TEST_F(Scripts, CheckTellsWhetherThePassphraseOpensTheFileAndChangesNothing) {
  const std::string right = pass_file("right", "right\n"), wrong = pass_file("wrong", "wrong\n");
  // A key with cipher 0 has no passphrase; the others are locked with "right". In "wrong, from a
  // file" the right one waits on standard input and must not be asked for. In "none, a file given"
  // the wrong file does no harm, since the key needs no passphrase at all.
  struct Case {
    const char* name;
    int cipher;
    std::vector<std::string> options;
    std::string input;
    int status;
    Lines out, err;
  } cases[] = {
      {"right, from a file", 3, {"--passphrase-file", right}, "", 0, {"The passphrase opens " + id + "."}, {}},
      {"wrong, from a file", 6, {"--passphrase-file", wrong}, "right\n", 1, {}, {"qv-keygen-cli: " + id + ": Bad passphrase."}},
      {"right, typed", 6, {}, "right\n", 0, {"The passphrase opens " + id + "."}, {"Passphrase: "}},
      {"wrong, typed", 3, {}, "wrong\n", 1, {}, {"Passphrase: ", "qv-keygen-cli: " + id + ": Bad passphrase."}},
      {"none asked for", 0, {}, "", 0, {id + " has no passphrase."}, {}},
      {"none, a file given", 0, {"--passphrase-file", wrong}, "", 0, {id + " has no passphrase."}, {}},
      {"nothing typed", 3, {}, "", 1, {}, {"Passphrase: ", "qv-keygen-cli: The input has ended."}},
      {"quiet and right", 3, {"-q", "--passphrase-file", right}, "", 0, {}, {}},
      {"quiet and wrong", 3, {"--quiet", "--passphrase-file", wrong}, "", 1, {}, {"qv-keygen-cli: " + id + ": Bad passphrase."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cipher 0 stores the private half unencrypted, so a passphrase is given to the builder just
    // for the other ciphers.
    write_identity(c.cipher, c.cipher == 0 ? "" : "right", "c");
    const std::string before = read_file(id_);
    // A read-only mode differs from what a newly written key file would be likely to have, so
    // comparing the mode afterwards also catches a file that was written anew.
    ASSERT_EQ(chmod(id_.c_str(), 0400), 0);
    struct stat was {};
    ASSERT_EQ(stat(id_.c_str(), &was), 0);
    std::vector<std::string> args{"check"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(id);
    test::ChildResult r = run(args, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(c.out.empty() ? Lines{} : lines_of(r.out), c.out);
    EXPECT_EQ(c.err.empty() ? Lines{} : lines_of(r.err), c.err);
    struct stat now {};
    ASSERT_EQ(stat(id_.c_str(), &now), 0);
    // Content and name alone would not reveal a file replaced by an identical copy through a
    // rename. The inode number does.
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_EQ(now.st_mode, was.st_mode);
    EXPECT_EQ(read_file(id_), before);
    EXPECT_FALSE(fs::exists(pub_));
    // Removed so that the next row can write its key: an ordinary user cannot open a file of mode
    // 0400 for writing. After the last row it also leaves the path empty for the check below.
    fs::remove(id_);
  }
  // Not an identity file: why, as the other commands tell it.
  test::ChildResult r = run({"check", id});
  // The loop removed the key, so the path is missing. The status is 4, as for an unreadable
  // passphrase file, and not the 1 that tells of a bad passphrase; a script can thus tell the two
  // apart.
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "qv-keygen-cli: " + id + ": No such file or directory\n");
}

// --quiet leaves the results a command is run for and its errors; notices, the note on weak
// keys and the count of lines passed over go.
TEST_F(Scripts, QuietLeavesOnlyResultsAndErrors) {
  const std::string pw = pass_file("pw", "pw\n");
  // One key line and one line that gives no key. Without quiet the second would be counted on
  // standard error, so the fingerprint row shows that the count is left out.
  write_file(dir_ / "lines", key_line(some_key(1), "one") + "junk\n");
  // The rows build on each other and must keep their order: generate makes the key, passphrase and
  // comment change it, public reads it, and the last row needs it to exist so that generate has a
  // question to ask. Standard input is empty, so that question ends as a refusal.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {"generate", {"generate", "-q", "--new-passphrase-file", pw, "--comment", "c", id}, 0, "", ""},
      {"passphrase", {"passphrase", "-q", "--passphrase-file", pw, "--new-passphrase-file", pw, id}, 0, "", ""},
      {"comment", {"--quiet", "comment", "--passphrase-file", pw, "--comment", "d", id}, 0, "", ""},
      {"fingerprint", {"fingerprint", "-q", (dir_ / "lines").string()}, 0,
       "1024 " + fingerprint(some_key(1)) + " one\n", ""},
      {"public", {"public", "-q", id}, 0, "", ""},  // out: the key line, compared below
      {"an error", {"fingerprint", "-q", (dir_ / "missing").string()}, 1, "",
       "qv-keygen-cli: " + (dir_ / "missing").string() + ": No such file or directory\n"},
      {"a question", {"generate", "-q", "--new-passphrase-file", pw, "--comment", "c", id}, 1, "",
       "qv-keygen-cli: " + id + ": already exists; not overwritten (use --force)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ChildResult r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    // The key is random, so its line cannot stand in the table. The public key file written by the
    // earlier rows serves as the expected text.
    if (c.args[0] == "public") {
      EXPECT_EQ(r.out, read_file(pub_));
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err, c.err);
  }
  // The comment "d" proves two things: the quiet comment command did its work, and the refused
  // generate, which would have set "c", left the file alone.
  std::optional<test::OpenedIdentity> file = open(id_, "pw");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->comment, "d");
}

// With JSON, a file that gives no key is an object in the same stream, with the system's reason
// and its errno name where the system gave it; generate writes the new key's object.
TEST_F(Scripts, JsonTellsEveryFileAndTheNewKey) {
  // Locked with a passphrase that is never given to the program: fingerprint needs the public half
  // alone, and that is readable without it.
  write_identity_at(dir_ / "good", 3, "x", "good one", 0);
  fs::create_directory(dir_ / "folder");
  // Nothing writes to this FIFO, so a plain blocking open for reading would hang. The expected
  // answer is that it is no regular file.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  write_file(dir_ / "pem", command_output("openssl genrsa -traditional 1024 2>/dev/null"));
  write_file(dir_ / "garbage", "no key here\n");
  // A regular file used as if it were a folder: "file/below" makes the system report ENOTDIR.
  write_file(dir_ / "file", "x");
  // The order matters, as the objects must come out in the order of the arguments. The good file
  // stands first, so the failures after it must neither remove its object nor keep the status at
  // 0.
  const std::vector<std::string> names{"good", "missing", "folder", "fifo", "pem", "garbage", "file/below"};
  std::vector<std::string> args{"fingerprint", "--format", "json"};
  for (const std::string& n : names) args.push_back((dir_ / n).string());
  test::ChildResult r = run(args);
  EXPECT_EQ(r.status, 1);
  // Builds the object expected for a file without a key. Where the program itself rejects the file
  // there is no errno field at all, rather than one holding null.
  auto error = [&](const std::string& name, const std::string& reason, const char* errno_name) {
    json object = {{"file", (dir_ / name).string()}, {"error", reason}};
    if (errno_name != nullptr) object["errno"] = errno_name;
    return object;
  };
  json good = key_object(some_key(0));
  // The line is null because an identity file holds a single key and has no line to name; the
  // field is still present.
  good.update({{"file", (dir_ / "good").string()}, {"line", nullptr}, {"comment", "good one"}, {"cipher", "3des"},
               {"passphrase", true}});
  EXPECT_EQ(objects_of(r.out),
            (std::vector<json>{good, error("missing", std::strerror(ENOENT), "ENOENT"),
                               error("folder", std::strerror(EISDIR), "EISDIR"),
                               error("fifo", "not a regular file", nullptr),
                               error("pem", "holds a protocol 2 key; this tool handles protocol 1 keys only", nullptr),
                               error("garbage", "not a valid key file", nullptr),
                               error("file/below", std::strerror(ENOTDIR), "ENOTDIR")}));
  // Standard error still tells each, for a reader at the terminal.
  EXPECT_EQ(lines_of(r.err).size(), 6u) << r.err;

  const std::string pw = pass_file("pw", "pw\n");
  // With 2048 bits the note on weak keys does not appear, so standard error holds the two notices
  // and nothing else.
  test::ChildResult made =
      run({"generate", "--format", "json", "--bits", "2048", "--comment", "json key", "--new-passphrase-file", pw, id});
  ASSERT_EQ(made.status, 0) << made.err;
  std::optional<test::OpenedIdentity> file = open(id_, "pw");
  ASSERT_TRUE(file.has_value());
  // The key is new on each run, so the expected object is worked out from the file that generate
  // saved. This also shows that the object describes the key on disk.
  json expected = key_object(file->key);
  expected.update({{"file", id}, {"line", nullptr}, {"comment", "json key"}, {"cipher", "3des"}, {"passphrase", true}});
  EXPECT_EQ(objects_of(made.out), std::vector<json>{expected});
  // The notices, on standard error.
  EXPECT_EQ(lines_of(made.err).size(), 2u) << made.err;
  EXPECT_NE(made.err.find("Your identification has been saved in " + id + "."), std::string::npos);
}

// Names with a line feed and a byte that is no UTF-8 come through --files0-from whole, and JSON
// carries the bytes of each name and comment that is no UTF-8 beside its shown form.
TEST_F(Scripts, NamesAndCommentsKeepTheirBytes) {
  // The byte E9 at the end of the first name is no complete UTF-8 sequence. The second name is
  // valid UTF-8 but would fall into two if names were split at line feeds.
  const std::string latin1 = (dir_ / "caf\xE9").string(), line_feed = (dir_ / "two\nlines").string();
  const std::string cp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";  // "Привет" in CP1251
  write_identity_at(latin1, 0, "", cp1251, 0);
  write_identity_at(line_feed, 0, "", "plain", 1);
  // Appending '\0' as a character adds a real zero byte to the string. Written inside a literal,
  // it would end the text there.
  const std::string list = latin1 + '\0' + line_feed + '\0';
  write_file(secrets_.path() / "list", list);
  json first = key_object(some_key(0)), second = key_object(some_key(1));
  // Shown as the locale's code page (1252 under C) reads the bytes, stored as they are.
  first.update({{"file", (dir_ / "caf\xC3\xA9").string()}, {"file_base64", base64(latin1)}, {"line", nullptr},
                {"comment", "\xC3\x8F\xC3\xB0\xC3\xA8\xC3\xA2\xC3\xA5\xC3\xB2"}, {"comment_base64", base64(cp1251)},
                {"cipher", "none"}, {"passphrase", false}});
  // Name and comment are valid UTF-8 here, so there are no base64 fields. The line feed in the
  // name does not call for one, as JSON can escape it.
  second.update({{"file", line_feed}, {"line", nullptr}, {"comment", "plain"}, {"cipher", "none"}, {"passphrase", false}});
  // An encoding changes how the comment is shown and nothing else: comment_base64 keeps the stored
  // bytes, and the file name is still read as the locale has it.
  json first_cp1251 = first;
  first_cp1251["comment"] = "Привет";
  // All ways of naming the files must give the same two objects. The row without the last zero
  // byte checks that the end of the input closes a name too.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::vector<json> objects;
  } cases[] = {
      {"names from a file", {"fingerprint", "--format=json", "--files0-from", (secrets_.path() / "list").string()}, "",
       {first, second}},
      {"names from standard input", {"fingerprint", "--format=json", "--files0-from=-"}, list, {first, second}},
      {"the last name without its zero byte", {"fingerprint", "--format=json", "--files0-from=-"},
       list.substr(0, list.size() - 1), {first, second}},
      {"comments read in a code page", {"fingerprint", "--format=json", "--encoding", "CP1251", "--files0-from=-"},
       list, {first_cp1251, second}},
      {"names as arguments", {"fingerprint", "--format=json", latin1, line_feed}, "", {first, second}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The locale is fixed because the shown form of bytes that are no UTF-8 depends on it.
    test::ChildResult r = run_with({"LC_ALL=C"}, c.args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Even the Cyrillic comment must come out as JSON escapes, so the output survives any terminal
    // or pipe. Where char is signed, bytes from 0x80 on are negative and fail the lower bound;
    // where it is unsigned, they fail the upper one.
    for (char ch : r.out) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7F)) << r.out;
    EXPECT_EQ(objects_of(r.out), c.objects);
  }
  // An empty name is told, and the others go on.
  test::ChildResult r = run_with({"LC_ALL=C"}, {"fingerprint", "--format=json", "--files0-from=-"}, std::string(1, '\0') + list);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(objects_of(r.out), (std::vector<json>{{{"file", ""}, {"error", "invalid zero-length file name"}}, first,
                                                  second}));
  // The code page decodes comments for text and for public too.
  test::ChildResult text = run_with({"LC_ALL=C"}, {"fingerprint", "--encoding=cp1251", latin1});
  EXPECT_EQ(text.out, "1024 " + fingerprint(some_key(0)) + " Привет\n");
  // With an encoding, public writes the comment as UTF-8. Without one, as in the run after this,
  // it passes the stored bytes through unchanged.
  test::ChildResult line = run_with({"LC_ALL=C"}, {"public", "--encoding", "CP1251", latin1});
  EXPECT_EQ(line.out, key_line(some_key(0), "Привет"));
  test::ChildResult raw = run_with({"LC_ALL=C"}, {"public", latin1});
  EXPECT_EQ(raw.out, key_line(some_key(0), cp1251));
}

// Lines of a key-line file that give no key are counted at the end, named one by one with
// --verbose, and change no exit status; a zero byte passes over its line only.
TEST_F(Scripts, LinesPassedOverAreCounted) {
  const std::string one = key_line(some_key(0), "one"), two = key_line(some_key(1), "two");
  const std::string ed25519 = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl me\n";
  const std::string file = (dir_ / "keys").string();
  const std::string prefix = "qv-keygen-cli: " + file + ": ";
  // Lines are numbered from 1, and blank lines and comments count towards the number although they
  // are not reported. The text goes on with what is wrong with the line.
  auto at = [&](int line) { return "qv-keygen-cli: " + file + ":" + std::to_string(line) + ": the line "; };
  const Lines two_keys{"1024 " + fingerprint(some_key(0)) + " one", "1024 " + fingerprint(some_key(1)) + " two"};
  struct Case {
    const char* name;
    std::string content;
    Lines out, err, verbose;
  } cases[] = {
      {"every line a key", "# comment\n\n" + one + "  \t\n" + two, two_keys, {}, {}},
      {"a protocol 2 key", one + ed25519 + two, two_keys, {prefix + "1 line holds no protocol 1 key"},
       {at(2) + "holds a protocol 2 key", prefix + "1 line holds no protocol 1 key"}},
      {"several kinds", one + "1024 35 x1\n" + "garbage\n" + "host 1024 abc\n" + two + "# not counted\n", two_keys,
       {prefix + "3 lines hold no protocol 1 key"},
       {at(2) + "holds a damaged number", at(3) + "is no key line",
        at(4) + "holds a damaged number", prefix + "3 lines hold no protocol 1 key"}},
      {"a damaged exponent", "1024 x5 9\n" + one + two, two_keys, {prefix + "1 line holds no protocol 1 key"},
       {at(1) + "holds a damaged number", prefix + "1 line holds no protocol 1 key"}},
      {"a zero byte", one + "1024 3" + std::string(1, '\0') + "5 7\n" + two, two_keys,
       {prefix + "1 line holds no protocol 1 key"},
       {at(2) + "holds a zero byte", prefix + "1 line holds no protocol 1 key"}},
      {"a line too long", one + std::string(20000, 'z') + "\n" + two, two_keys,
       {prefix + "1 line holds no protocol 1 key"},
       {at(2) + "is too long", prefix + "1 line holds no protocol 1 key"}},
      {"a run of 64 KiB of zero bytes", one + std::string(64 * 1024, '\0') + two, {two_keys[0]},
       {prefix + "64 KiB of zero bytes after line 1 end the file"},
       {prefix + "64 KiB of zero bytes after line 1 end the file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.content);
    for (const char* mode : {"", "--verbose", "--quiet"}) {
      SCOPED_TRACE(mode);
      std::vector<std::string> args{"fingerprint", file};
      // The plain mode adds no argument. An empty one would be taken for a FILE and end the run
      // with a usage error.
      if (*mode != '\0') args.insert(args.begin() + 1, mode);
      test::ChildResult r = run(args);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(lines_of(r.out), c.out);
      const Lines& err = std::string(mode) == "--verbose" ? c.verbose : c.err;
      // Quiet leaves only the end of the file by zero bytes, which is no notice.
      Lines quiet_err;
      // Quiet expectations are derived from the plain ones: the count of lines passed over
      // disappears, while the message that zero bytes ended the file stays, because keys may
      // follow unread.
      if (!c.err.empty() && c.err[0].find("zero bytes after") != std::string::npos) quiet_err = c.err;
      const Lines& expected = std::string(mode) == "--quiet" ? quiet_err : err;
      EXPECT_EQ(expected.empty() ? Lines{} : lines_of(r.err), expected);
      // The comparison above does not look at the output when nothing is expected, so emptiness is
      // checked here.
      if (expected.empty()) {
        EXPECT_EQ(r.err, "");
      }
    }
  }
  // The same from standard input, named so.
  test::ChildResult r = run({"fingerprint", "-"}, one + "garbage\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "qv-keygen-cli: standard input: 1 line holds no protocol 1 key\n");
  // A sparse file of 10 GB ends at its hole at once.
  write_file(file, one);
  // Growing the file with truncate writes no data: the new part reads as zero bytes. The LL keeps
  // the shift in 64 bits, as 10 << 30 is 10737418240 and does not fit a 32-bit int.
  ASSERT_EQ(truncate(file.c_str(), 10LL << 30), 0);
  test::ChildResult sparse = run({"fingerprint", file});
  EXPECT_EQ(sparse.status, 0);
  EXPECT_EQ(lines_of(sparse.out), Lines{two_keys[0]});
  EXPECT_EQ(sparse.err, prefix + "64 KiB of zero bytes after line 1 end the file\n");
}

// "-" is standard input for identity files too: fingerprint and public read one from a pipe.
TEST_F(Scripts, DashReadsAnIdentityFileFromStandardInput) {
  // The passphrase is not given in any row. Both commands work from the public half, so a locked
  // key must pass without a question.
  write_identity(3, "locked", "piped key");
  const std::string identity = read_file(id_);
  const std::string line = key_line(some_key(0), "piped key");
  json object = key_object(some_key(0));
  // In JSON the file keeps the name given as the argument, "-", while error texts call it
  // "standard input".
  object.update({{"file", "-"}, {"line", nullptr}, {"comment", "piped key"}, {"cipher", "3des"}, {"passphrase", true}});
  // Unlike fingerprint, public takes no key lines here: the row that pipes one in must fail like
  // empty input or a file cut after 60 bytes.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out, err;
  } cases[] = {
      {"fingerprint", {"fingerprint", "-"}, identity, 0, "1024 " + fingerprint(some_key(0)) + " piped key\n", ""},
      {"fingerprint as JSON", {"fingerprint", "--format=json", "-"}, identity, 0, object.dump() + "\n", ""},
      {"public", {"public", "-"}, identity, 0, line, ""},
      {"public of key lines", {"public", "-"}, line, 1, "", "qv-keygen-cli: standard input: not a valid key file\n"},
      {"public of nothing", {"public", "-"}, "", 1, "", "qv-keygen-cli: standard input: not a valid key file\n"},
      {"public of a PEM key", {"public", "-"}, command_output("openssl genrsa -traditional 1024 2>/dev/null"), 1, "",
       "qv-keygen-cli: standard input: holds a protocol 2 key; this tool handles protocol 1 keys only\n"},
      {"public of a file cut short", {"public", "-"}, identity.substr(0, 60), 1, "",
       "qv-keygen-cli: standard input: not a valid key file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ChildResult r = run(c.args, c.input);
    EXPECT_EQ(r.status, c.status);
    // The object is compared as parsed, so the order of its fields in the output is left free.
    if (c.args[1] == "--format=json") {
      EXPECT_EQ(objects_of(r.out), std::vector<json>{object});
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err, c.err);
  }
}

// A key of fewer than 2048 bits is told weak once it is saved, unless quiet; the default stays
// 1024 bits.
TEST_F(Scripts, GenerateTellsThatAShortKeyIsWeak) {
  // The first line of this file is empty, which gives the empty passphrase. The keys are therefore
  // opened with "" below.
  const std::string pw = pass_file("pw", "\n");
  fs::create_directory(dir_ / "folder");
  // The last row aims at a folder, so no key can be saved there, and the note must not appear for
  // a key that does not exist.
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::string path;
    int status;
    int bits;  // of the key made; 0: none
    bool told;
  } cases[] = {
      {"the default", {}, id, 0, 1024, true},
      {"1024 asked for", {"--bits=1024"}, id, 0, 1024, true},
      {"2048", {"--bits", "2048"}, id, 0, 2048, false},
      {"quiet", {"-q"}, id, 0, 1024, false},
      {"no key made", {}, (dir_ / "folder").string(), 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share one path, so --force lets each replace the key of the row before without a
    // question.
    std::vector<std::string> args{"generate", "--force", "--new-passphrase-file", pw, "--comment", "w"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.path);
    test::ChildResult r = run(args);
    EXPECT_EQ(r.status, c.status);
    // Searched for anywhere in the output, since other lines, such as the error about the folder,
    // may stand beside it.
    EXPECT_EQ(r.err.find(weak) != std::string::npos, c.told) << r.err;
    // When no key was made, the path still holds the key of an earlier row, and checking its size
    // would say nothing about this run.
    if (c.bits != 0) {
      std::optional<test::OpenedIdentity> file = open(id_, "");
      ASSERT_TRUE(file.has_value());
      EXPECT_EQ(BN_num_bits(file->key.n.get()), c.bits);
    }
  }
}

}  // namespace
}  // namespace qvk
