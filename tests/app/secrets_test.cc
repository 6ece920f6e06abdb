// SPDX-License-Identifier: BSD-2-Clause
#include "command_fixture.h"

namespace qvk {
namespace {

// Passphrases go to the identity file's key derivation and nowhere else: not to the
// report window, not to standard error, not into any other file.
TEST_F(CommandTest, PassphrasesReachNoReportNoStderrAndNoOtherFile) {
  // Three different texts, so a hit in any search below names the passphrase that leaked; the
  // wrong one must stay hidden too, though it opens nothing.
  const std::u16string first = u"first-Secret-7431", wrong = u"wrong-Secret-2290", second = u"second-Secret-5512";
  ReportRecorder reports;

  testing::internal::CaptureStderr();
  use_path(id_);
  ui_.answer_prompt(u"Passphrase\n(empty for no passphrase):", first);
  ui_.answer_prompt(u"Same passphrase again:", first);
  ui_.answer_prompt(u"Comment:", u"c");
  cmd_generate_key();

  // The refused attempt leaves the file under the first passphrase, which is why the next change
  // can still start from it.
  use_path(id_);
  ui_.answer_prompt(u"Old passphrase:", wrong);
  cmd_change_passphrase();
  use_path(id_);
  ui_.answer_prompt(u"Old passphrase:", first);
  ui_.answer_prompt(u"New passphrase\n(empty for no passphrase):", second);
  ui_.answer_prompt(u"Same passphrase again:", second);
  cmd_change_passphrase();

  use_path(id_);
  ui_.answer_prompt(u"Passphrase:", second);
  ui_.answer_prompt(u"New comment:", u"d");
  cmd_change_comment();
  use_path(id_);
  cmd_show_fingerprint();
  std::string err = testing::internal::GetCapturedStderr();

  // Shows that the change to the second passphrase took effect: without this, the searches below
  // could pass just because the commands had stopped early.
  ASSERT_TRUE(opens_with(id_, utf8(second).c_str()));
  for (const std::u16string& secret : {first, wrong, second}) {
    SCOPED_TRACE(utf8(secret));
    EXPECT_EQ(err.find(utf8(secret)), std::string::npos);
    for (const std::u16string& text : reports.texts) EXPECT_EQ(text.find(secret), std::u16string::npos);
    // The folder holds the identity file too, so a passphrase stored there in the clear would also
    // be found.
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      EXPECT_EQ(read_file(entry.path()).find(utf8(secret)), std::string::npos) << entry.path();
  }
  // The list is not cleared between commands, so it covers all five runs.
  for (const Shown& s : ui_.shown)
    for (const std::u16string& secret : {first, wrong, second}) EXPECT_EQ(s.text.find(secret), std::u16string::npos);
}

}  // namespace
}  // namespace qvk
