// SPDX-License-Identifier: BSD-2-Clause
// The program's arguments: options where GNU programs take them, help, version and every
// usage error.
#include <fstream>
#include <sstream>

#include "audit/check_table.h"
#include "cli_fixture.h"

namespace qvk {
namespace {

// Compared with the whole first line of the help text, so a change in the program's usage line
// must be made here too.
constexpr char usage_first_line[] = "Usage: qv-keygen-cli COMMAND FILE";
// The second and last line of every usage error in these tests; the first tells the problem.
constexpr char try_help[] = "qv-keygen-cli: Try 'qv-keygen-cli --help' for more information.";

using Usage = CliTest;

TEST_F(Usage, HelpAndVersionGoToStandardOutput) {
  test::ChildResult help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(lines_of(help.out).front(), usage_first_line);
  // Each item must open a line after two blanks and be followed by a blank, so a mere mention
  // within a description does not count. "--format FORMAT" carries a line feed of its own because
  // its description starts on the next line, whose indentation supplies the blank.
  for (const char* item : {"generate", "passphrase", "comment", "fingerprint", "public", "--bits N", "--hash HASH",
                           "--format FORMAT\n", "-h, --help", "--version", "--"})
    EXPECT_NE(help.out.find("\n  " + std::string(item) + " "), std::string::npos) << item;
  EXPECT_EQ(help.err, "");

  test::ChildResult version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  // QVK_VERSION is a string literal joined at compile time, so the expected line follows the
  // version the tests are built with.
  EXPECT_EQ(lines_of(version.out), (std::vector<std::string>{"qv-keygen-cli " QVK_VERSION,
                                                             "Copyright 2026 The QV-keygen developers",
                                                             "License: BSD-2-Clause.",
                                                             "This is free software: you are free to change and "
                                                             "redistribute it.",
                                                             "There is NO WARRANTY, to the extent permitted by law."}));
  EXPECT_EQ(version.err, "");
}

// Every kind of the audit's table of checks is in --help, in the manual page's list of kinds
// and in the README's table, and they list no other kind.
TEST_F(Usage, EveryKindOfTheAuditIsDocumented) {
  // A file that cannot be opened gives an empty string. The searches below then find nothing, and
  // substr throws on npos, so a missing document fails the test instead of passing unnoticed.
  auto text_of = [](const char* path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  };
  std::string help = run({"--help"}).out, page = text_of(QVK_SOURCE_DIR "/data/qv-keygen-cli.1"),
              readme = text_of(QVK_SOURCE_DIR "/README.md");
  // Cut at the heading, so that a name standing earlier in the help, as a command or an option, is
  // not taken for a kind.
  std::string kinds = help.substr(help.find("\nKinds of audit findings"));
  std::string page_kinds = page.substr(page.find("The kinds:"));
  // The list ends at the first .RE after its heading; entries of later lists must not be counted.
  page_kinds = page_kinds.substr(0, page_kinds.find(".RE"));
  std::size_t rows = 0;
  for (const audit::Check& c : audit::checks()) {
    std::string name = c.name, escaped;
    // The manual page writes a hyphen as \- so that roff prints a plain minus: a name a-b is
    // searched for as a\-b.
    for (char ch : name) escaped += ch == '-' ? std::string("\\-") : std::string(1, ch);
    // A name of up to 11 characters shares its line with the description, as 11 + 4 is 15. One of
    // 12 or more stands alone on its line, so a line feed follows it.
    EXPECT_NE(kinds.find("\n  " + name + (name.size() + 4 > 15 ? "\n" : " ")), std::string::npos) << name;
    EXPECT_NE(page_kinds.find(".TP\n.B " + escaped + "\n"), std::string::npos) << name;
    EXPECT_NE(readme.find("\n| `" + name + "` | "), std::string::npos) << name;
    ++rows;
  }
  // No more kinds than rows of the table.
  std::size_t listed = 0;
  // Each name was found above, so an equal count leaves no room for an entry that the table of
  // checks lacks.
  for (std::size_t at = page_kinds.find(".TP\n.B "); at != std::string::npos; at = page_kinds.find(".TP\n.B ", at + 1)) ++listed;
  EXPECT_EQ(listed, rows);
  std::string table = readme.substr(readme.find("| kind | the key |"));
  table = table.substr(0, table.find("\n\n"));
  // The table has a heading and a rule above its rows, and the cut leaves out the last line feed.
  // With 3 rows there are 5 lines and 4 line feeds between them, hence rows + 1.
  EXPECT_EQ(static_cast<std::size_t>(std::count(table.begin(), table.end(), '\n')), rows + 1);
}

// Before "--" an option counts wherever it stands, and the first one decides; after it
// every argument is a command or a file, whatever it looks like.
TEST_F(Usage, OptionsCountWhereverTheyStandBeforeTheEndOfOptions) {
  // The real output of plain runs serves as the expected text, so the rows check which option wins
  // and not how its text reads.
  test::ChildResult help = run({"--help"});
  test::ChildResult version = run({"--version"});
  // The helper writes to id_, so each file is renamed to a name that looks like an option. Both
  // hold the same key; their comments tell which of the two was read.
  write_identity(0, "", "dash file");
  std::filesystem::rename(id_, dir_ / "-k");
  write_identity(0, "", "help file");
  std::filesystem::rename(id_, dir_ / "--help");
  std::string dash_k = "1024 " + fingerprint(some_key(0)) + " dash file\n";
  std::string help_file = "1024 " + fingerprint(some_key(0)) + " help file\n";
  // The first option decides: --help before --bogus succeeds, since the unknown option is not
  // reached. Rows with "--" name the renamed files, which lie in the folder the program runs in.
  // The lone dash reads empty standard input and finds no key, hence status 1.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"-h"}, 0, help.out},
      {{"fingerprint", "--help"}, 0, help.out},
      {{"fingerprint", "no-such-file", "-h"}, 0, help.out},
      {{"generate", "x", "--version"}, 0, version.out},
      {{"--version", "--help"}, 0, version.out},
      {{"--help", "--bogus"}, 0, help.out},
      {{"--help", "generate"}, 0, help.out},
      {{"fingerprint", "--", "-k"}, 0, dash_k},
      {{"--", "fingerprint", "-k"}, 0, dash_k},
      {{"fingerprint", "--", "--help"}, 0, help_file},
      {{"fingerprint", "-"}, 1, ""},  // a lone dash is a file name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    test::ChildResult r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
    }
  }
  // The row "generate x --version" must print the version without starting to make a key.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
}

TEST_F(Usage, WrongArgumentsTellWhatIsWrongThenWhereHelpIs) {
  // One byte over the limit. The longest FILE has 1019 bytes, which becomes 1023 once ".pub" is
  // added.
  std::string long_path(1020, 'p');
  // Each row names the one problem that is told. Reading goes from the left, so --bogus before
  // --help is an error, and after "--" the word --help is a second file and thus one argument too
  // many.
  const struct {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{}, "missing COMMAND"},
      {{"frobnicate", "id"}, "unknown command 'frobnicate'"},
      {{"Generate", "id"}, "unknown command 'Generate'"},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"fingerprint", "id", "-x"}, "unknown option '-x'"},
      {{"--bogus", "--help"}, "unknown option '--bogus'"},
      {{"--"}, "missing COMMAND"},
      {{"comment", "--", "a", "--help"}, "too many arguments"},
      {{"generate"}, "missing FILE"},
      {{"comment", "a", "b"}, "too many arguments"},
      {{"generate", "a", "b"}, "too many arguments"},
      {{"fingerprint", "a", ""}, "FILE is empty"},
      {{"fingerprint", ""}, "FILE is empty"},
      {{"fingerprint", long_path}, "FILE is longer than 1019 bytes"},
      {{"generate", "--bits", "1023", "id"}, "--bits takes a number from 1024 to 8192, not '1023'"},
      {{"generate", "--bits=8193", "id"}, "--bits takes a number from 1024 to 8192, not '8193'"},
      {{"generate", "--bits", "2048k", "id"}, "--bits takes a number from 1024 to 8192, not '2048k'"},
      {{"generate", "--bits", "+2048", "id"}, "--bits takes a number from 1024 to 8192, not '+2048'"},
      {{"generate", "--bits=", "id"}, "--bits takes a number from 1024 to 8192, not ''"},
      {{"generate", "id", "--bits"}, "option '--bits' needs a number"},
      {{"fingerprint", "--bits", "2048", "id"}, "--bits is an option of generate only"},
      {{"fingerprint", "--hash", "sha1", "id"}, "--hash takes md5 or sha256, not 'sha1'"},
      {{"fingerprint", "--hash=SHA256", "id"}, "--hash takes md5 or sha256, not 'SHA256'"},
      {{"generate", "--hash=", "id"}, "--hash takes md5 or sha256, not ''"},
      {{"fingerprint", "id", "--hash"}, "option '--hash' needs a value"},
      {{"fingerprint", "--format", "xml", "id"}, "--format takes text or json, not 'xml'"},
      {{"fingerprint", "id", "--format"}, "option '--format' needs a value"},
      {{"public", "--hash", "sha256", "id"}, "--hash is an option of generate, fingerprint and audit only"},
      {{"passphrase", "--hash=md5", "id"}, "--hash is an option of generate, fingerprint and audit only"},
      {{"public", "--format", "json", "id"}, "--format is an option of generate, fingerprint and audit only"},
      {{"comment", "--format=text", "id"}, "--format is an option of generate, fingerprint and audit only"},
      {{"check", "--comment", "c", "id"}, "--comment is an option of generate and comment only"},
      {{"comment", "--force", "id"}, "--force is an option of generate only"},
      {{"generate", "--passphrase-file", "f", "id"}, "--passphrase-file is an option of passphrase, comment and check only"},
      {{"check", "--new-passphrase-file=f", "id"}, "--new-passphrase-file is an option of generate and passphrase only"},
      {{"comment", "--files0-from", "f"}, "--files0-from is an option of passphrase, check, fingerprint, public and audit only"},
      {{"generate", "--files0-from=f"}, "--files0-from is an option of passphrase, check, fingerprint, public and audit only"},
      {{"fingerprint", "--files0-from", "f", "id"}, "FILE and --files0-from cannot both be given"},
      {{"check", "--verbose", "id"}, "--verbose is an option of fingerprint and audit only"},
      {{"fingerprint", "--jobs", "2", "id"}, "--jobs is an option of audit only"},
      {{"fingerprint", "--skip", "short", "id"}, "--skip is an option of audit only"},
      {{"audit", "--jobs", "0", "id"}, "--jobs takes a number from 1 to 1024, not '0'"},
      {{"audit", "id", "--jobs=2x"}, "--jobs takes a number from 1 to 1024, not '2x'"},
      {{"audit"}, "missing FILE"},
      {{"check"}, "missing FILE"},
      {{"check", "--files0-from=f", "a"}, "FILE and --files0-from cannot both be given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    // The input would answer the overwrite question, both passphrase prompts and the comment. If a
    // wrong argument were let through, the command could run to its end and leave a file, which
    // the check after the loop would find.
    test::ChildResult r = run(c.args, "y\npw\npw\nc\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // Comparing the complete list of lines shows that no prompt was written before the error.
    EXPECT_EQ(lines_of(r.err), (std::vector<std::string>{"qv-keygen-cli: " + c.problem, try_help}));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "id"));
}

// Long options as getopt_long takes them: any unique beginning, the value after "=" or as
// the next argument; an option without a value refuses one.
TEST_F(Usage, LongOptionsMayBeShortenedAndTakeTheirValueEitherWay) {
  test::ChildResult help = run({"--help"});
  test::ChildResult version = run({"--version"});
  // A short form counts when a single option begins with it: --bi can be --bits alone, while --b
  // could also be --blocklist. Errors then name the full option, as with --bit. The sizes 1023 and
  // 999 are out of range on purpose: the refusal shows that the value was read, and no key has to
  // be made.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, problem;
  } cases[] = {
      {{"--vers"}, 0, version.out, ""},
      {{"--vers"}, 0, version.out, ""},
      {{"--v"}, 2, "", "option '--v' is ambiguous: --verbose, --version"},
      {{"--f"}, 2, "", "option '--f' is ambiguous: --format, --force, --files0-from"},
      {{"--he"}, 0, help.out, ""},
      {{"fingerprint", "--hel", "id"}, 0, help.out, ""},
      {{"generate", "--bi=1023", "id"}, 2, "", "--bits takes a number from 1024 to 8192, not '1023'"},
      {{"generate", "--bit", "999", "id"}, 2, "", "--bits takes a number from 1024 to 8192, not '999'"},
      {{"generate", "--b", "999", "id"}, 2, "", "option '--b' is ambiguous: --bits, --blocklist"},
      {{"generate", "id", "--bit"}, 2, "", "option '--bits' needs a number"},
      {{"--help=yes"}, 2, "", "option '--help' takes no value"},
      {{"--vers=1"}, 2, "", "option '--version' takes no value"},
      {{"--versions"}, 2, "", "unknown option '--versions'"},
      {{"--bogus=1"}, 2, "", "unknown option '--bogus=1'"},
      {{"fingerprint", "--bi", "2048", "id"}, 2, "", "--bits is an option of generate only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    test::ChildResult r = run(c.args, "y\npw\npw\nc\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // Successful rows print help or version text and must leave standard error empty; the others
    // must tell the problem and where help is.
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(lines_of(r.err), (std::vector<std::string>{"qv-keygen-cli: " + c.problem, try_help}));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "id"));
}

// An argument in a usage error reaches the terminal as text: each byte of a control
// character (C0, C1, DEL, a bidirectional control) or of what is no UTF-8 shows as \xHH, a
// backslash as two; other text stays as it is.
TEST_F(Usage, ArgumentsInUsageErrorsShowTheirControlsEscaped) {
  // Doubling the backslash keeps the shown text unambiguous: a typed \x1B appears as \\x1B and
  // cannot be mistaken for an escaped control byte. The literal "\xC2\x9B" "6n" is split because a
  // hex escape takes every hex digit that follows, and the 6 would become part of it.
  const struct {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{"fingerprint", "-\x1b]0;PWNED\a"}, "unknown option '-\\x1B]0;PWNED\\x07'"},
      {{"--\x1b[2J"}, "unknown option '--\\x1B[2J'"},
      {{"bad\rcommand\n", "id"}, "unknown command 'bad\\x0Dcommand\\x0A'"},
      {{"caf\xE9", "id"}, "unknown command 'caf\\xE9'"},
      {{"\xC2\x9B" "6n", "id"}, "unknown command '\\xC2\\x9B6n'"},
      {{"right\xE2\x80\xAEtfel", "id"}, "unknown command 'right\\xE2\\x80\\xAEtfel'"},
      {{"del\x7F", "id"}, "unknown command 'del\\x7F'"},
      {{"a\\b", "id"}, "unknown command 'a\\\\b'"},
      {{"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91", "id"}, "unknown command 'caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91'"},
      {{"generate", "--bits=\x1b[31m", "id"}, "--bits takes a number from 1024 to 8192, not '\\x1B[31m'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    test::ChildResult r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(lines_of(r.err), (std::vector<std::string>{"qv-keygen-cli: " + c.problem, try_help}));
  }
}

// A help or version text that cannot be written is a failure, told as any other.
TEST_F(Usage, HelpOrVersionThatCannotBeWrittenFails) {
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    // Called directly, since this run needs standard output to refuse what is written to it.
    test::ChildResult r = test::run_child(program_, {option}, "", {dir_, {}, /*out_to_full=*/true});
    // Status 1 and not 2: the arguments were right and the writing failed. Without this check, a
    // script saving the help text to a full disk could take an empty file for success.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qv-keygen-cli: standard output: No space left on device\n");
  }
}

// The longest path that leaves room for ".pub" is taken, and its public key file is named whole.
TEST_F(Usage, LongestPathIsTaken) {
  // Folders of 200 characters are added until the path has at least 809 bytes; each adds 201 with
  // its slash. From a start of 20 bytes it grows to 221, 422, 623 and 824. The file name then
  // fills the rest with 1019 - 824 - 1 = 194 characters. Stopping there keeps it under the 255
  // bytes that common file systems allow for one name.
  std::filesystem::path deep = dir_;
  while (deep.string().size() < 1019 - 210) deep /= std::string(200, 'd');
  std::filesystem::create_directories(deep);
  std::string file = (deep / std::string(1019 - deep.string().size() - 1, 'f')).string();
  ASSERT_EQ(file.size(), 1019u);
  // Two empty lines choose no passphrase and confirm it; the third line is the comment.
  test::ChildResult r = run({"generate", file}, "\n\nc\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // A path cut short anywhere would put the public key file under another name, so its existence
  // at the full 1023 bytes is the proof.
  EXPECT_TRUE(std::filesystem::exists(file + ".pub"));
}

}  // namespace
}  // namespace qvk
