// SPDX-License-Identifier: BSD-2-Clause
// qv-keygen-cli as the scripts of a fleet run it: exit statuses that tell what happened, many
// files in one run where one failing stops none of the others, and every message about a file
// naming it.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "cli_fixture.h"

namespace qvk {
namespace {

using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

class Fleet : public CliTest {
 protected:
  std::string pass_file(const std::string& name, const std::string& content) {
    fs::path file = secrets_.path() / name;
    write_file(file, content);
    return file.string();
  }
  std::string identity_at(const std::string& name, const std::string& passphrase, int which) {
    test::Bytes file = test::identity_file(passphrase.empty() ? 0 : 3, passphrase, some_key(which), name);
    write_file(dir_ / name, std::string(file.begin(), file.end()));
    return (dir_ / name).string();
  }
  // A key line whose even exponent the audit finds weak.
  std::string weak_line() const {
    const RsaKey& key = some_key(2);
    return std::to_string(BN_num_bits(key.n.get())) + " 4 " + decimal(key.n.get()) + " even\n";
  }

  TempFolder secrets_;
};

// Each status names one outcome: for check 1 a passphrase that does not open a file and 4 a file
// that gives none to open; for audit 1 a weak key and 4 a file not read, a file named without a
// key, or nothing read at all; both add up; 2 is wrong usage everywhere.
TEST_F(Fleet, ExitStatusesTellWhatHappened) {
  const std::string a = identity_at("a", "right", 0), b = identity_at("b", "right", 1);
  const std::string right = pass_file("right", "right\n"), wrong = pass_file("wrong", "wrong\n");
  const std::string missing = (dir_ / "missing").string(), text = (dir_ / "text").string();
  write_file(text, "no key here\n");
  write_file(dir_ / "sound.pub", key_line(some_key(0), "sound"));
  write_file(dir_ / "weak.pub", weak_line());
  fs::create_directories(dir_ / "empty" / "below");
  write_file(dir_ / "empty" / "below" / "notes", "nothing\n");
  const std::string sound = (dir_ / "sound.pub").string(), weak = (dir_ / "weak.pub").string();
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"check, opens every file", {"check", "--passphrase-file", right, a, b}, 0},
      {"check, opens none", {"check", "--passphrase-file", wrong, a, b}, 1},
      {"check, a file missing", {"check", "--passphrase-file", right, a, missing}, 4},
      {"check, a file that is no key", {"check", "--passphrase-file", right, text, b}, 4},
      {"check, both", {"check", "--passphrase-file", wrong, a, missing}, 5},
      {"check, the passphrase file missing", {"check", "--passphrase-file", missing, a}, 4},
      {"check, the list of names missing", {"check", "--passphrase-file", right, "--files0-from", missing}, 4},
      {"check, wrong usage", {"check", "--bits", "2048", a}, 2},
      {"audit, sound", {"audit", sound, a}, 0},
      {"audit, a weak key", {"audit", sound, weak}, 1},
      {"audit, a file missing", {"audit", sound, missing}, 4},
      {"audit, a named file without a key", {"audit", sound, text}, 4},
      {"audit, a weak key and a file missing", {"audit", weak, missing}, 5},
      {"audit, nothing read", {"audit", (dir_ / "empty").string()}, 4},
      {"audit, nothing read, quiet", {"audit", "-q", (dir_ / "empty").string()}, 4},
      {"audit, an empty list of names", {"audit", "--files0-from", pass_file("none", "")}, 4},
      {"audit, wrong usage", {"audit", "--jobs", "0", sound}, 2},
      {"fingerprint, a file missing", {"fingerprint", sound, missing}, 1},
      {"public, a file missing", {"public", a, missing}, 1},
      {"passphrase, the old one wrong", {"passphrase", "--passphrase-file", wrong, "--new-passphrase-file", right, a}, 1},
      {"generate over a file, no terminal", {"generate", "--comment", "c", "--new-passphrase-file", right, a}, 1},
      {"an unknown command", {"rotate", a}, 2},
      {"no command", {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ChildResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
  }
}

// public, check and passphrase take many files, from the command line or --files0-from: each is
// done on its own, a failure in the middle is told with the file's name, and the files after it
// are done all the same.
TEST_F(Fleet, ManyFilesWithOneFailingInTheMiddle) {
  const std::string old_pw = pass_file("old", "old\n"), new_pw = pass_file("new", "new\n");
  const std::string first = (dir_ / "first").string(), middle = (dir_ / "middle").string(),
                    last = (dir_ / "last").string();
  auto names_list = [&] { return pass_file("list", first + '\0' + middle + '\0' + last + '\0'); };
  const struct {
    const char* name;
    std::function<void()> make_middle;  // after first and last are made, under "old"
    std::vector<std::string> args;       // the files go after them
    int status;
    Lines out, err;
    // The passphrase first and last open with afterwards, and whether middle was changed.
    const char* now_opens;
  } cases[] = {
      {"public, the middle missing", [] {}, {"public"}, 1,
       {key_line(some_key(0), "first").substr(0, key_line(some_key(0), "first").size() - 1),
        key_line(some_key(2), "last").substr(0, key_line(some_key(2), "last").size() - 1)},
       {"qv-keygen-cli: " + middle + ": No such file or directory"}, "old"},
      {"check, the middle under another passphrase", [&] { identity_at("middle", "other", 1); },
       {"check", "--passphrase-file", old_pw}, 1,
       {"The passphrase opens " + first + ".", "The passphrase opens " + last + "."},
       {"qv-keygen-cli: " + middle + ": Bad passphrase."}, "old"},
      {"check, the middle no key", [&] { write_file(middle, "text\n"); }, {"check", "--passphrase-file", old_pw}, 4,
       {"The passphrase opens " + first + ".", "The passphrase opens " + last + "."},
       {"qv-keygen-cli: " + middle + ": not a valid key file"}, "old"},
      {"passphrase, the middle under another passphrase", [&] { identity_at("middle", "other", 1); },
       {"passphrase", "--passphrase-file", old_pw, "--new-passphrase-file", new_pw}, 1,
       {first + ": Key has comment 'first'", first + ": Your identification has been saved with the new passphrase.",
        last + ": Key has comment 'last'", last + ": Your identification has been saved with the new passphrase."},
       {"qv-keygen-cli: " + middle + ": Bad passphrase."}, "new"},
      {"passphrase, the middle a folder", [&] { fs::create_directory(middle); },
       {"passphrase", "--passphrase-file", old_pw, "--new-passphrase-file", new_pw}, 1,
       {first + ": Key has comment 'first'", first + ": Your identification has been saved with the new passphrase.",
        last + ": Key has comment 'last'", last + ": Your identification has been saved with the new passphrase."},
       {"qv-keygen-cli: " + middle + ": Is a directory"}, "new"},
  };
  for (const auto& c : cases) {
    for (bool listed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (listed ? ", names from --files0-from" : ""));
      for (const std::string& f : {first, middle, last}) fs::remove_all(f);
      identity_at("first", "old", 0);
      identity_at("last", "old", 2);
      c.make_middle();
      const std::string middle_before = fs::is_regular_file(middle) ? read_file(middle) : "";
      std::vector<std::string> args = c.args;
      if (listed) args.push_back("--files0-from=" + names_list());
      else args.insert(args.end(), {first, middle, last});
      test::ChildResult r = run(args);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(lines_of(r.out), c.out);
      EXPECT_EQ(lines_of(r.err), c.err);
      for (const std::string& f : {first, last}) {
        SCOPED_TRACE(f);
        EXPECT_TRUE(open(f, c.now_opens).has_value());
      }
      if (fs::is_regular_file(middle)) {
        EXPECT_EQ(read_file(middle), middle_before);
      }
    }
  }
}

// Typed at a prompt, each of many files' passphrases is asked under its name.
TEST_F(Fleet, PromptsForManyFilesNameTheirFile) {
  const std::string a = identity_at("a", "pa", 0), b = identity_at("b", "pb", 1);
  test::ChildResult r = run({"check", a, b}, "pa\nwrong\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "The passphrase opens " + a + ".\n");
  EXPECT_EQ(lines_of(r.err), (Lines{a + ": Passphrase: ", b + ": Passphrase: ", "qv-keygen-cli: " + b + ": Bad passphrase."}));
  // One file: the prompt as the dialog's.
  r = run({"check", a}, "pa\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Passphrase: \n");
}

// A comment given by --comment is the one reported, once it is saved; one typed is asked after
// the old one is shown, as the dialog shows it.
TEST_F(Fleet, CommentReportsTheNewCommentWhenGiven) {
  identity_at("c1", "", 0);
  const std::string c1 = (dir_ / "c1").string();
  test::ChildResult given = run({"comment", "--comment", "second", c1});
  EXPECT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(lines_of(given.out), (Lines{"Key now has comment 'second'", "The comment in your key file has been changed."}));
  test::ChildResult typed = run({"comment", c1}, "third\n");
  EXPECT_EQ(typed.status, 0) << typed.err;
  EXPECT_EQ(lines_of(typed.out), (Lines{"Key now has comment 'second'", "The comment in your key file has been changed."}));
  std::optional<test::OpenedIdentity> file = open(c1, "");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->comment, "third");
}

}  // namespace
}  // namespace qvk
