#include "app/entry.h"

#include "app_fixture.h"

namespace qvk {
namespace {

using EntryTest = AppTest;

TEST_F(EntryTest, FailedSelfTestShowsOneOwnerlessBoxAndNoDialog) {
  EXPECT_EQ(run_keygen([] { return 0; }), 0);
  EXPECT_EQ(ui_.shown, std::vector<Shown>{Shown::box(nullptr, u"rsa_alive() failed.", u"QV-keygen", 16)});
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(EntryTest, SelfTestThenMainDialogUntilExit) {
  bool opened = false;
  ui_.on_dialog(IDD_MAIN, [&](ScriptedDialog& d) {
    opened = true;
    EXPECT_EQ(d.owner(), nullptr);
    EXPECT_EQ(d.caption(), u"QV-keygen");
    EXPECT_EQ(main_window, d.handle());
    EXPECT_EQ(log_report_window(), d.handle());
    EXPECT_TRUE(d.checked(IDC_GENERATE));
    EXPECT_FALSE(d.checked(IDC_CHANGE_PASSPHRASE));
    EXPECT_EQ(d.small_icon(), IDI_KEYGEN);
    EXPECT_EQ(d.text(IDC_IDENTITY), u"");  // a new user's settings name no folder
    EXPECT_EQ(d.press_escape(), 1);
    EXPECT_TRUE(d.ended());
    EXPECT_EQ(d.result(), 0);
  });
  EXPECT_EQ(run_keygen(), 0);  // the real self-test
  EXPECT_TRUE(opened);
  EXPECT_TRUE(ui_.boxes().empty());
  EXPECT_TRUE(std::filesystem::exists(settings_file()));
}

}  // namespace
}  // namespace qvk
