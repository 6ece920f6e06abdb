// SPDX-License-Identifier: BSD-2-Clause
#include "command_fixture.h"
#include "support/identity_reference.h"
#include "support/without_legacy.h"

namespace qvk {
namespace {

using ui::MB_ICONERROR;
using ui::MB_ICONINFORMATION;

using CommandsWithoutLegacyDeathTest = CommandTest;

// Where OpenSSL has no DES or Blowfish, a file with a passphrase can be neither written nor
// opened: the commands say so with their usual boxes and the tool goes on, while files in
// the clear work as ever.
TEST_F(CommandsWithoutLegacyDeathTest, EncryptedFilesFailWithTheUsualBoxesAndTheToolGoesOn) {
  test::FreshChildren fresh;
  // Both identity files are written before the child hides the provider; this one needs a cipher
  // to open, the other does not.
  const test::Bytes des = test::identity_file(3, "their pass", shared_key(), "des file");
  write_file(id_, std::string(des.begin(), des.end()));
  const std::filesystem::path clear = dir_ / "clear", generated = dir_ / "generated";
  const test::Bytes plain = test::identity_file(0, "", shared_key(), "clear file");
  write_file(clear, std::string(plain.begin(), plain.end()));

  // EXPECT_EXIT runs this in a child process, so the hidden provider does not reach the tests that
  // follow.
  auto child = [&] {
    test::hide_legacy_provider(dir_ / "no-modules");
    const std::string not_implemented = ": Function not implemented.";

    use_path(generated);
    // A passphrase that is not empty calls for encryption, so the save fails and neither the
    // identity file nor its .pub may appear.
    ui_.answer_prompt(u"Passphrase\n(empty for no passphrase):", u"pw");
    ui_.answer_prompt(u"Same passphrase again:", u"pw");
    ui_.answer_prompt(u"Comment:", u"c");
    cmd_generate_key();
    EXPECT_EQ(ui_.shown.back(), box("Saving the key failed: " + generated.string() + not_implemented, MB_ICONERROR));
    EXPECT_FALSE(std::filesystem::exists(generated));
    EXPECT_FALSE(std::filesystem::exists(generated.string() + ".pub"));

    ui_.shown.clear();
    use_path(id_);
    ui_.answer_prompt(u"Old passphrase:", u"their pass");
    cmd_change_passphrase();
    // The passphrase given is the right one, yet the box is that of a wrong one, and no new
    // passphrase is asked for.
    EXPECT_EQ(ui_.shown, (std::vector<Shown>{prompt(u"QV-keygen: Changing passphrase", u"Old passphrase:", true),
                                             box(u"Bad passphrase.", MB_ICONERROR)}));
    EXPECT_EQ(read_file(id_), std::string(des.begin(), des.end()));

    // Without a passphrase the file is rewritten in the clear, so this save works; setting one on
    // the same file next needs the cipher and fails.
    use_path(clear);
    ui_.answer_prompt(u"New comment:", u"changed");
    cmd_change_comment();
    EXPECT_EQ(ui_.shown.back(), box(u"The comment in your key file has been changed.", MB_ICONINFORMATION));
    use_path(clear);
    ui_.answer_prompt(u"New passphrase\n(empty for no passphrase):", u"pw");
    ui_.answer_prompt(u"Same passphrase again:", u"pw");
    cmd_change_passphrase();
    EXPECT_EQ(ui_.shown.back(), box("Saving the key failed: " + clear.string() + not_implemented, MB_ICONERROR));
    // The failed save must leave what the comment change wrote: an empty passphrase still opens
    // the file, and the comment is "changed", not "clear file".
    RsaKey key;
    std::string comment;
    EXPECT_TRUE(opens_with(clear, "", &key, &comment));
    EXPECT_TRUE(same_numbers(key, shared_key()));
    EXPECT_EQ(comment, "changed");

    ui_.expect_all_used();
    test::end_child();
  };
  // The empty pattern matches whatever the child prints, so only its exit code counts.
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qvk
