// SPDX-License-Identifier: BSD-2-Clause
// Generate and Change comment find a public key file that cannot be written before anything
// changes; one that fails all the same after the identity file was saved is told with the
// way to make it again. And each command tells how it ended.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "app/saving.h"
#include "command_fixture.h"
#include "platform/files.h"
#include "platform/text.h"
#include "support/child.h"
#include "support/save_steps.h"

namespace qvk {
namespace {

namespace fs = std::filesystem;
using ui::MB_ICONERROR;
using ui::MB_ICONINFORMATION;

class PublicKeyFirst : public CommandTest {
 protected:
  struct Command {
    const char* name;
    Outcome (*run)();
    bool needs_identity;  // Change comment works on an existing identity file
  };
  static constexpr Command commands[] = {{"generate", cmd_generate_key, false},
                                         {"comment", cmd_change_comment, true}};

  // Given to nobody, for the cases that root runs as nobody; a user's run has them as its own.
  static void give_to_nobody(const fs::path& path) {
    if (geteuid() == 0) {
      EXPECT_EQ(chown(path.c_str(), nobody, nobody), 0) << path;
    }
  }
  // A fresh folder for each case, that nobody may use when a case runs as nobody.
  fs::path fresh_folder(const std::string& name) {
    fs::path folder = dir_ / name;
    fs::create_directory(folder);
    give_to_nobody(dir_);
    give_to_nobody(folder);
    return folder;
  }
};

TEST_F(PublicKeyFirst, AnUnwritablePublicKeyFileStopsTheCommandBeforeAnythingChanges) {
  const struct {
    const char* name;
    std::function<void(const fs::path& pub)> make;
    bool as_nobody;       // root may write where this stops a user
    bool folder = false;  // the identity file's folder too: its save is told first
  } cases[] = {
      {"folder", [](const fs::path& pub) { fs::create_directory(pub); }, false},
      {"link to a FIFO",
       [](const fs::path& pub) {
         ASSERT_EQ(mkfifo((pub.string() + ".fifo").c_str(), 0600), 0);
         fs::create_symlink(pub.filename().string() + ".fifo", pub);
       },
       false},
      {"link to a device", [](const fs::path& pub) { fs::create_symlink("/dev/null", pub); }, false},
      {"read-only file",
       [](const fs::path& pub) {
         write_file(pub, "old line\n");
         give_to_nobody(pub);
         ASSERT_EQ(chmod(pub.c_str(), 0444), 0);
       },
       true},
      {"folder not writable", [](const fs::path& pub) { ASSERT_EQ(chmod(pub.parent_path().c_str(), 0555), 0); },
       true, true},
  };
  for (const auto& c : cases) {
    for (const Command& command : commands) {
      SCOPED_TRACE(std::string(c.name) + ", " + command.name);
      fs::path folder = fresh_folder(std::string(command.name) + " " + c.name);
      fs::path id = folder / "id", pub = folder / "id.pub";
      if (command.needs_identity) {
        ASSERT_EQ(identity_save(id.c_str(), "", shared_key(), "old"), 1);
        give_to_nobody(id);
      }
      std::string before = command.needs_identity ? read_file(id) : "";
      c.make(pub);
      std::string pub_before = fs::is_regular_file(pub) ? read_file(pub) : "";
      use_path(id);
      ui_.shown.clear();
      std::vector<Shown> told{c.folder ? box("Saving the key failed: " + id.string() + ": Permission denied.", MB_ICONERROR)
                                       : box("Could not save your public key in " + pub.string(), MB_ICONERROR)};
      if (c.as_nobody) {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
        EXPECT_EQ(run_in_child([&] { return command.run() == Outcome::failed && ui_.shown == told ? 0 : 1; },
                               {.unprivileged = true}),
                  "exit 0");
      } else {
        EXPECT_EQ(command.run(), Outcome::failed);
        EXPECT_EQ(ui_.shown, told);
      }
      if (command.needs_identity) {
        EXPECT_EQ(read_file(id), before);
      } else {
        EXPECT_FALSE(fs::exists(id));
      }
      EXPECT_EQ(fs::is_regular_file(pub) ? read_file(pub) : "", pub_before);
      chmod(folder.c_str(), 0755);
    }
  }
}

// The public key file turns into a folder while the identity file is saved: the identity file
// holds the new key or comment, and the message says how to make the public key file again.
TEST_F(PublicKeyFirst, APublicKeySaveThatFailsAfterTheIdentityTellsHowToMakeItAgain) {
  for (const Command& command : commands) {
    SCOPED_TRACE(command.name);
    fs::path folder = dir_ / (std::string(command.name) + " 'quoted'");
    fs::create_directory(folder);
    fs::path id = folder / "id";
    fs::path in_the_way = folder / "id.pub";
    if (command.needs_identity) {
      ASSERT_EQ(identity_save(id.c_str(), "", shared_key(), "old"), 1);
      ui_.answer_prompt(texts::new_comment, u"new");
    } else {
      ui_.answer_prompt(texts::generate_passphrase, u"");
      ui_.answer_prompt(texts::same_passphrase_again, u"");
      ui_.answer_prompt(texts::generate_comment, u"new");
    }
    // The public key file's place taken while the command saves: at Change comment's identity
    // file save, at Generate's public key file save.
    AtStep turn_into_a_folder(SaveStep::resolved, [&] { fs::create_directory(in_the_way); },
                              command.needs_identity ? 1 : 2);
    use_path(id);
    ui_.shown.clear();
    EXPECT_EQ(command.run(), Outcome::failed);
    // As a shell takes the words: single quotes around, a quote inside as '\''; a name with a
    // quote in a message is quoted so as well.
    std::string quoted = "'" + folder.string().replace(folder.string().find("'quoted'"), 8, "'\\''quoted'\\''");
    EXPECT_EQ(ui_.shown.back(), box("Could not save your public key in " + quoted + "/id.pub'" +
                                        "\nYour identification is saved; to make the public key file again, run:\n"
                                        "qv-keygen-cli public " + quoted + "/id' > " + quoted + "/id.pub'",
                                    MB_ICONERROR));
    std::string comment;
    EXPECT_TRUE(opens_with(id, "", nullptr, &comment));
    EXPECT_EQ(comment, "new");
    EXPECT_TRUE(fs::is_directory(in_the_way));
  }
}

// The way to make the file again is a command to paste: a path with controls in it (a line
// feed, an escape, a bidirectional control) is quoted as $'...' with them as \xHH, which
// bash reads back as the very path, and the message holds none of them.
TEST_F(PublicKeyFirst, TheCommandToMakeItAgainQuotesControlsForTheShell) {
  const std::string identity = (dir_ / "a\nb \x1b[2J \xE2\x80\xAE it's \\x41").string();
  tell_public_key_not_saved((identity + ".pub").c_str(), EISDIR, true, false);
  ASSERT_EQ(ui_.shown.size(), 1u);
  const std::string text = wide_to_utf8(ui_.shown[0].text);
  const std::string run = "qv-keygen-cli public ";
  ASSERT_NE(text.find(run), std::string::npos) << text;
  std::string words = text.substr(text.find(run) + run.size());
  for (char c : words) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << words;
  EXPECT_EQ(words.find("\xE2\x80\xAE"), std::string::npos) << "a bidirectional control as it stands";
  // bash's own reading of the two words: each printed on a line of its own.
  const fs::path script = dir_ / "words.sh";
  write_file(script, "printf '%s\\n' " + words.substr(0, words.find(" > ")) + " " +
                         words.substr(words.find(" > ") + 3) + "\n");
  std::string printed;
  std::FILE* pipe = popen(("bash " + script.string()).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  for (int c; (c = std::fgetc(pipe)) != EOF;) printed += static_cast<char>(c);
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(printed, identity + "\n" + identity + ".pub\n");
}

// Each command's end as a value: done with its result, failed on an error, canceled when
// the user said no or canceled.
using Outcomes = CommandTest;

TEST_F(Outcomes, EachCommandTellsHowItEnded) {
  const struct {
    const char* name;
    Outcome (*run)();
    std::function<void()> prepare;
    Outcome outcome;
  } cases[] = {
      {"generate", cmd_generate_key,
       [this] {
         ui_.answer_prompt(texts::generate_passphrase, u"");
         ui_.answer_prompt(texts::same_passphrase_again, u"");
         ui_.answer_prompt(texts::generate_comment, u"c");
       },
       Outcome::done},
      {"generate, No to overwrite", cmd_generate_key,
       [this] {
         write_file(id_, "old");
         ui_.answer_question(ui::IDNO);
       },
       Outcome::canceled},
      {"generate, Cancel at the comment", cmd_generate_key,
       [this] {
         ui_.answer_prompt(texts::generate_passphrase, u"");
         ui_.answer_prompt(texts::same_passphrase_again, u"");
         ui_.cancel_prompt(texts::generate_comment);
       },
       Outcome::canceled},
      {"generate on a folder", cmd_generate_key, [this] { fs::create_directory(id_); },
       Outcome::failed},
      {"passphrase", cmd_change_passphrase,
       [this] {
         ASSERT_EQ(identity_save(id_.c_str(), "old", shared_key(), "c"), 1);
         ui_.answer_prompt(texts::old_passphrase, u"old");
         ui_.answer_prompt(texts::new_passphrase, u"new");
         ui_.answer_prompt(texts::same_passphrase_again, u"new");
       },
       Outcome::done},
      {"passphrase, a wrong one", cmd_change_passphrase,
       [this] {
         ASSERT_EQ(identity_save(id_.c_str(), "old", shared_key(), "c"), 1);
         ui_.answer_prompt(texts::old_passphrase, u"guess");
       },
       Outcome::failed},
      {"passphrase, new ones that differ", cmd_change_passphrase,
       [this] {
         ASSERT_EQ(identity_save(id_.c_str(), "", shared_key(), "c"), 1);
         ui_.answer_prompt(texts::new_passphrase, u"one");
         ui_.answer_prompt(texts::same_passphrase_again, u"two");
       },
       Outcome::failed},
      {"passphrase, Cancel", cmd_change_passphrase,
       [this] {
         ASSERT_EQ(identity_save(id_.c_str(), "old", shared_key(), "c"), 1);
         ui_.cancel_prompt(texts::old_passphrase);
       },
       Outcome::canceled},
      {"comment", cmd_change_comment,
       [this] {
         ASSERT_EQ(identity_save(id_.c_str(), "", shared_key(), "c"), 1);
         ui_.answer_prompt(texts::new_comment, u"d");
       },
       Outcome::done},
      {"comment, Cancel", cmd_change_comment,
       [this] {
         ASSERT_EQ(identity_save(id_.c_str(), "", shared_key(), "c"), 1);
         ui_.cancel_prompt(texts::new_comment);
       },
       Outcome::canceled},
      {"comment of no key file", cmd_change_comment, [this] { write_file(id_, "no key"); },
       Outcome::failed},
      {"fingerprint", cmd_show_fingerprint,
       [this] { ASSERT_EQ(identity_save(id_.c_str(), "", shared_key(), "c"), 1); }, Outcome::done},
      {"fingerprint of no key file", cmd_show_fingerprint, [this] { write_file(id_, "no key"); },
       Outcome::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(id_);
    fs::remove_all(pub_);
    c.prepare();
    use_path(id_);
    EXPECT_EQ(c.run(), c.outcome);
    ui_.expect_all_used();
  }
}

}  // namespace
}  // namespace qvk
