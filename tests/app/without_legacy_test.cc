// SPDX-License-Identifier: BSD-2-Clause
#include "command_fixture.h"
#include "support/identity_reference.h"
#include "support/without_legacy.h"

namespace qvk {
namespace {

using ui::MB_ICONERROR;
using ui::MB_ICONINFORMATION;

using CommandsWithoutLegacyDeathTest = CommandTest;

// Where OpenSSL lacks its legacy provider, a Blowfish file cannot be opened: the commands say
// so with their usual boxes and the tool goes on, while 3DES files (the default provider's)
// and files in the clear work as ever.
TEST_F(CommandsWithoutLegacyDeathTest, BlowfishFilesFailWithTheUsualBoxesAndTheToolGoesOn) {
  test::FreshChildren fresh;
  const test::Bytes blowfish = test::identity_file(6, "their pass", shared_key(), "blowfish file");
  write_file(id_, std::string(blowfish.begin(), blowfish.end()));
  const std::filesystem::path des = dir_ / "des", generated = dir_ / "generated";
  const test::Bytes des_bytes = test::identity_file(3, "their pass", shared_key(), "des file");
  write_file(des, std::string(des_bytes.begin(), des_bytes.end()));

  auto child = [&] {
    test::hide_legacy_provider(dir_ / "no-modules");

    use_path(id_);
    ui_.answer_prompt(texts::old_passphrase, u"their pass");
    cmd_change_passphrase();
    EXPECT_EQ(ui_.shown, (std::vector<Shown>{prompt(texts::change_passphrase_caption, texts::old_passphrase, true),
                                             box(texts::bad_passphrase, MB_ICONERROR)}));
    EXPECT_EQ(read_file(id_), std::string(blowfish.begin(), blowfish.end()));

    use_path(des);
    ui_.answer_prompt(texts::old_passphrase, u"their pass");
    ui_.answer_prompt(texts::new_passphrase, u"pw");
    ui_.answer_prompt(texts::same_passphrase_again, u"pw");
    cmd_change_passphrase();
    EXPECT_EQ(ui_.shown.back(), box(texts::saved_with_new_passphrase, MB_ICONINFORMATION));
    RsaKey key;
    std::string comment;
    EXPECT_TRUE(opens_with(des, "pw", &key, &comment));
    EXPECT_TRUE(same_numbers(key, shared_key()));
    EXPECT_EQ(comment, "des file");

    use_path(generated);
    ui_.answer_prompt(texts::generate_passphrase, u"pw");
    ui_.answer_prompt(texts::same_passphrase_again, u"pw");
    ui_.answer_prompt(texts::generate_comment, u"c");
    cmd_generate_key();
    EXPECT_TRUE(opens_with(generated, "pw", nullptr, &comment));
    EXPECT_EQ(comment, "c");

    ui_.expect_all_used();
    test::end_child();
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qvk
