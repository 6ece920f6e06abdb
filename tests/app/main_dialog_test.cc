#include <cstring>
#include <vector>

#include "app_fixture.h"
#include "platform/text.h"
#include "platform/xmalloc.h"

namespace qvk {
namespace {

// Which command ran, and the path it found.
std::vector<std::string> ran;
void record(const char* name) { ran.push_back(std::string(name) + " " + identity_path); }
// Like the commands that write the public key file, these append to the path in place.
constexpr MainCommands recorders{
    [] { record("generate"); strlcat(identity_path, ".pub", identity_path_size); },
    [] { record("passphrase"); },
    [] { record("comment"); strlcat(identity_path, ".pub", identity_path_size); },
    [] { record("fingerprint"); },
};

class MainDialog : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ran.clear();
    main_dialog_set_commands(&recorders);
  }
};

TEST_F(MainDialog, FieldIsComposedFromFolderAndName) {
  struct Case {
    const char* settings;
    const char16_t* field;
  } cases[] = {
      {"IdentityFile identity\n", u""},
      {"ConfigFolder /\nIdentityFile identity\n", u"/identity"},
      {"ConfigFolder /My Documents\nIdentityFile id\n", u"/My Documents/id"},
      {"ConfigFolder /My Documents/\nIdentityFile id\n", u"/My Documents/id"},
  };
  for (const Case& c : cases) {
    write_settings(c.settings);
    with_main_dialog([&](ScriptedDialog& d) { EXPECT_EQ(d.text(IDC_IDENTITY), c.field) << c.settings; });
  }
}

TEST_F(MainDialog, OkWithEmptyFieldWarnsAndRunsNothing) {
  std::strcpy(identity_path, "/left/over");
  with_main_dialog([&](ScriptedDialog& d) {
    EXPECT_EQ(d.press(ui::IDOK), 1);
    EXPECT_EQ(ui_.boxes(),
              std::vector<Shown>{Shown::box(d.handle(), u"Please specify \"Identity file\".", u"QV-keygen", 48)});
  });
  EXPECT_TRUE(ran.empty());
  EXPECT_STREQ(identity_path, "");
}

TEST_F(MainDialog, OkRunsTheFirstSelectedCommandInOrder) {
  struct Case {
    std::vector<int> checked;
    const char* expected;  // empty: nothing runs
  } cases[] = {
      {{IDC_GENERATE}, "generate"},
      {{IDC_CHANGE_PASSPHRASE}, "passphrase"},
      {{IDC_CHANGE_COMMENT}, "comment"},
      {{IDC_SHOW_FINGERPRINT}, "fingerprint"},
      {{IDC_CHANGE_PASSPHRASE, IDC_SHOW_FINGERPRINT}, "passphrase"},
      {{IDC_CHANGE_COMMENT, IDC_GENERATE}, "generate"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    ran.clear();
    with_main_dialog([&](ScriptedDialog& d) {
      d.set_text(IDC_IDENTITY, u"/keys/id");
      for (int id : {IDC_GENERATE, IDC_CHANGE_PASSPHRASE, IDC_CHANGE_COMMENT, IDC_SHOW_FINGERPRINT})
        d.set_check(id, std::find(c.checked.begin(), c.checked.end(), id) != c.checked.end());
      EXPECT_EQ(d.press_enter(), 1);
    });
    std::vector<std::string> expected;
    if (*c.expected) expected.push_back(std::string(c.expected) + " /keys/id");
    EXPECT_EQ(ran, expected) << c.expected;
  }
  EXPECT_TRUE(ui_.boxes().empty());
}

TEST_F(MainDialog, ClickedRadioRunsAndEveryOkSetsThePathAfresh) {
  with_main_dialog([&](ScriptedDialog& d) {
    d.set_text(IDC_IDENTITY, u"/keys/schl\u00FCssel");
    d.click_radio(IDC_CHANGE_COMMENT);
    EXPECT_FALSE(d.checked(IDC_GENERATE));
    d.press(ui::IDOK);
    d.press(ui::IDOK);
    d.click_radio(IDC_GENERATE);
    d.press(ui::IDOK);
    EXPECT_EQ(d.text(IDC_IDENTITY), u"/keys/schl\u00FCssel");
  });
  EXPECT_EQ(ran, (std::vector<std::string>{"comment /keys/schl\xC3\xBCssel", "comment /keys/schl\xC3\xBCssel",
                                           "generate /keys/schl\xC3\xBCssel"}));
}

TEST_F(MainDialog, OnlyTheFirst259CharactersOfTheFieldAreUsed) {
  std::u16string field = u"/" + std::u16string(299, u'\u00E9');
  with_main_dialog([&](ScriptedDialog& d) {
    d.set_text(IDC_IDENTITY, field);
    d.press(ui::IDOK);
  });
  std::string expected = "/";
  for (int k = 0; k < 258; ++k) expected += "\xC3\xA9";
  EXPECT_EQ(ran, std::vector<std::string>{"generate " + expected});
}

TEST_F(MainDialog, BrowseSplitsTheChosenPathAndDoesNotWriteTheSettings) {
  write_settings("ConfigFolder /old\nIdentityFile identity\n");
  age_file(settings_file());

  ui_.choose_file(u"/My Documents/keys/id");
  ui_.choose_file(u"/identity");
  ui_.cancel_open_file();
  with_main_dialog([&](ScriptedDialog& d) {
    EXPECT_EQ(d.press(IDC_BROWSE), 1);
    EXPECT_EQ(d.text(IDC_IDENTITY), u"/My Documents/keys/id");
    EXPECT_EQ(settings.config_folder, u"/My Documents/keys");
    EXPECT_EQ(settings.identity_file, u"id");

    d.press(IDC_BROWSE);
    EXPECT_EQ(d.text(IDC_IDENTITY), u"/identity");
    EXPECT_EQ(settings.config_folder, u"/");
    EXPECT_EQ(settings.identity_file, u"identity");

    d.press(IDC_BROWSE);  // cancelled: nothing changes
    EXPECT_EQ(d.text(IDC_IDENTITY), u"/identity");
    EXPECT_EQ(settings.config_folder, u"/");
    EXPECT_EQ(settings.identity_file, u"identity");

    d.press(ui::IDOK);
    ASSERT_EQ(ui_.open_file_requests.size(), 3u);
    const OpenFileSeen& first = ui_.open_file_requests[0];
    EXPECT_EQ(first.owner, d.handle());
    EXPECT_EQ(first.title, u"Open: Config File");
    EXPECT_EQ(first.filter_name, u"All Files");
    EXPECT_EQ(first.filter_pattern, u"*");
    EXPECT_EQ(first.initial_folder, u"/old");
    EXPECT_EQ(first.path_capacity, 260);
    EXPECT_EQ(ui_.open_file_requests[1].initial_folder, u"/My Documents/keys");
    EXPECT_EQ(ui_.open_file_requests[2].initial_folder, u"/");
  });
  EXPECT_EQ(ran, std::vector<std::string>{"generate /identity"});

  EXPECT_EQ(mtime(settings_file()), aged_mtime);
  EXPECT_EQ(read_settings(), "ConfigFolder /old\nIdentityFile identity\n");
  // A new start proposes the settings' values again.
  with_main_dialog([&](ScriptedDialog& d) { EXPECT_EQ(d.text(IDC_IDENTITY), u"/old/identity"); });
}

TEST_F(MainDialog, BrowseToABareNameKeepsItRelative) {
  ui_.choose_file(u"id");
  with_main_dialog([&](ScriptedDialog& d) {
    d.press(IDC_BROWSE);
    EXPECT_EQ(d.text(IDC_IDENTITY), u"id");
  });
  EXPECT_EQ(settings.config_folder, u"");
  EXPECT_EQ(settings.identity_file, u"id");
}

TEST_F(MainDialog, ReportsReachTheDialogAndStayUnhandled) {
  with_main_dialog([&](ScriptedDialog& d) {
    log_error("Key length %d is insufficient for 3DES.", 8);
    show_message(u"Could not open ini file for writing.");
    ui_.post_message(d.handle(), WM_END_OF_WORK, 0, 0);
    ui_.deliver_posted();
  });
  ASSERT_EQ(ui_.delivered.size(), 3u);
  EXPECT_EQ(ui_.delivered[0].message, WM_REPORT);
  EXPECT_EQ(ui_.delivered[1].message, WM_REPORT);
  EXPECT_EQ(ui_.delivered[2].message, WM_END_OF_WORK);
  EXPECT_TRUE(ui_.delivered[2].posted);
  for (const auto& m : ui_.delivered) EXPECT_EQ(m.answer, 0) << m.message;
  EXPECT_TRUE(ui_.boxes().empty());
  EXPECT_TRUE(ran.empty());
}

TEST_F(MainDialog, UnknownCommandIsNotHandled) {
  with_main_dialog([&](ScriptedDialog& d) { EXPECT_EQ(d.send(ui::WM_COMMAND, 4711), 0); });
}

}  // namespace
}  // namespace qvk
