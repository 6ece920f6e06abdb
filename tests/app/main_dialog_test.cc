// SPDX-License-Identifier: BSD-2-Clause
#include <cstring>
#include <vector>

#include "app_fixture.h"
#include "platform/text.h"
#include "platform/xmalloc.h"

namespace qvk {
namespace {

// Which command ran, and the path it found.
std::vector<std::string> ran;
// Has to run before a recorder appends .pub, because it reads identity_path as it stands at that
// moment; the entry for a generate command is then "generate /keys/id".
void record(const char* name) { ran.push_back(std::string(name) + " " + identity_path); }
// Like the commands that write the public key file, these append to the path in place.
constexpr MainCommands recorders{
    [] { record("generate"); strlcat(identity_path, ".pub", identity_path_size); return Outcome::done; },
    [] { record("passphrase"); return Outcome::failed; },
    [] { record("comment"); strlcat(identity_path, ".pub", identity_path_size); return Outcome::canceled; },
    [] { record("fingerprint"); return Outcome::done; },
};

// Puts recorders in the place of the real commands, so a test sees which command OK chose and with
// which path. A test that needs the real ones passes nullptr instead. The list ran is shared by
// the tests of this file and is emptied before each of them.
class MainDialog : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ran.clear();
    main_dialog_set_commands(&recorders);
  }
};

TEST_F(MainDialog, FieldIsComposedFromFolderAndName) {
  // Without a folder the field stays empty even though a name is set. One slash is put between the
  // two, but none is added after a folder that already ends in one, such as / or /My Documents/.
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
  // A path from an earlier command must not be used again: OK empties identity_path even though it
  // runs nothing.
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
  // With several buttons checked the order generate, passphrase, comment, fingerprint decides, not
  // the order in checked: the row with comment before generate still runs generate.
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
      // Sets all four, the unchecked ones too, so that the state does not depend on which button
      // the dialog checks at its start.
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
    // The comment recorder has appended .pub by now. The second entry must not end in .pub, so OK
    // has to copy the path from the field anew and not reuse identity_path.
    d.press(ui::IDOK);
    d.click_radio(IDC_GENERATE);
    d.press(ui::IDOK);
    EXPECT_EQ(d.text(IDC_IDENTITY), u"/keys/schl\u00FCssel");
  });
  EXPECT_EQ(ran, (std::vector<std::string>{"comment /keys/schl\xC3\xBCssel", "comment /keys/schl\xC3\xBCssel",
                                           "generate /keys/schl\xC3\xBCssel"}));
}

// The field is read whole: up to the 1019 bytes that leave identity_path room for ".pub",
// counted as UTF-8; a longer path is refused and no command runs.
TEST_F(MainDialog, FieldIsReadWholeUpToWhatThePathHolds) {
  // Puts a slash before the repeated unit, which counts as one byte and one character: 1018 times
  // p gives 1019 bytes, and 509 two-byte letters give 1 + 1018 = 1019 bytes in 510 characters.
  auto repeat = [](const char16_t* unit, int times) {
    std::u16string out = u"/";
    for (int k = 0; k < times; ++k) out += unit;
    return out;
  };
  // The bound is 1019 because 4 bytes for .pub and a terminating zero bring it to 1024. The 341
  // euro signs make 1 + 1023 = 1024 bytes in just 342 characters, so a check that counted
  // characters would let them pass.
  struct Case {
    const char* name;
    std::u16string field;
    bool taken;
  } cases[] = {
      {"268 characters", repeat(u"p", 267), true},
      {"1019 bytes", repeat(u"p", 1018), true},
      {"1020 bytes", repeat(u"p", 1019), false},
      {"1019 bytes in 510 characters", repeat(u"\u00E9", 509), true},
      {"1020 bytes in 511 characters", repeat(u"\u00E9", 509) + u"x", false},
      {"1024 bytes in 342 characters", repeat(u"\u20AC", 341), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ran.clear();
    ui_.shown.clear();
    with_main_dialog([&](ScriptedDialog& d) {
      d.set_text(IDC_IDENTITY, c.field);
      EXPECT_EQ(d.press(ui::IDOK), 1);
      EXPECT_EQ(d.text(IDC_IDENTITY), c.field);
      std::vector<Shown> refused{Shown::box(d.handle(), u"The path is too long.", u"QV-keygen", 16)};
      EXPECT_EQ(ui_.boxes(), c.taken ? std::vector<Shown>{} : refused);
    });
    std::vector<std::string> expected;
    if (c.taken) expected.push_back("generate " + wide_to_utf8(c.field));
    EXPECT_EQ(ran, expected);
  }
}

// The settings values and a chosen file reach the field whole; OK then tells when the path
// is too long.
TEST_F(MainDialog, SettingsAndBrowseGiveTheFieldWholePaths) {
  // The joined path has 401 + 1 + 500 = 902 bytes and is taken; the chosen one has 1101 and is
  // refused.
  std::string folder = "/" + std::string(400, 'f'), name = std::string(500, 'n');
  write_settings("ConfigFolder " + folder + "\nIdentityFile " + name + "\n");
  std::u16string chosen = ansi_to_wide(("/" + std::string(1100, 'c')).c_str());
  ui_.choose_file(chosen);
  with_main_dialog([&](ScriptedDialog& d) {
    EXPECT_EQ(d.text(IDC_IDENTITY), ansi_to_wide((folder + "/" + name).c_str()));
    d.press(ui::IDOK);
    d.press(IDC_BROWSE);
    EXPECT_EQ(d.text(IDC_IDENTITY), chosen);
    d.press(ui::IDOK);
    EXPECT_EQ(ui_.boxes(), std::vector<Shown>{Shown::box(d.handle(), u"The path is too long.", u"QV-keygen", 16)});
  });
  EXPECT_EQ(ran, std::vector<std::string>{"generate " + folder + "/" + name});
}

// Through the real command: a key saved under a long path is saved under that path.
TEST_F(MainDialog, GenerateSavesUnderTheWholePath) {
  main_dialog_set_commands(nullptr);
  for (std::size_t length : {268u, 1019u}) {
    SCOPED_TRACE(length);
    std::filesystem::path deep = dir_ / std::to_string(length);
    while (deep.string().size() < length - 210) deep /= std::string(200, 'd');
    std::filesystem::create_directories(deep);
    // The loop leaves a remainder that fits one file name. With length 1019 and a start of 40
    // characters, deep grows to 241, 442, 643 and 844, where it stops because 844 is not below
    // 809; the name then takes 1019 - 844 - 1 = 174 characters.
    std::string file = (deep / std::string(length - deep.string().size() - 1, 'k')).string();
    ASSERT_EQ(file.size(), length);
    ui_.on_dialog(IDD_MAIN, [&](ScriptedDialog& d) {
      d.set_text(IDC_IDENTITY, ansi_to_wide(file.c_str()));
      d.press(ui::IDOK);
      // OK leaves the dialog open, so Cancel is needed to end it and let dialog_box return.
      d.press(ui::IDCANCEL);
    });
    ui_.answer_prompt(u"Passphrase\n(empty for no passphrase):", u"");
    ui_.answer_prompt(u"Same passphrase again:", u"");
    ui_.answer_prompt(u"Comment:", u"long");
    EXPECT_EQ(ui_.dialog_box(main_dialog_template(), nullptr, main_dialog_proc), 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    EXPECT_TRUE(std::filesystem::is_regular_file(file + ".pub"));
  }
}

TEST_F(MainDialog, BrowseSplitsTheChosenPathAndDoesNotWriteTheSettings) {
  write_settings("ConfigFolder /old\nIdentityFile identity\n");
  // Gives the file a known old time, so that even a rewrite with the same content would show.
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
    // For a file directly under the root the folder is the slash itself, not an empty string,
    // which would stand for a relative name.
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
    EXPECT_EQ(first.path_capacity, 4097);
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
  // No slash in the choice means an empty folder, and the field shows the name alone. This differs
  // from the start of the dialog, where settings without a folder leave the field empty.
  EXPECT_EQ(settings.config_folder, u"");
  EXPECT_EQ(settings.identity_file, u"id");
}

TEST_F(MainDialog, ReportsReachTheDialogAndStayUnhandled) {
  with_main_dialog([&](ScriptedDialog& d) {
    log_error("Key length %d is insufficient for 3DES.", 8);
    show_message(u"Could not open ini file for writing.");
    // A posted message is handed over by deliver_posted, so without that call it would not be in
    // the list below.
    ui_.post_message(d.handle(), WM_END_OF_WORK, 0, 0);
    ui_.deliver_posted();
  });
  ASSERT_EQ(ui_.delivered.size(), 3u);
  EXPECT_EQ(ui_.delivered[0].message, WM_REPORT);
  EXPECT_EQ(ui_.delivered[1].message, WM_REPORT);
  EXPECT_EQ(ui_.delivered[2].message, WM_END_OF_WORK);
  EXPECT_TRUE(ui_.delivered[2].posted);
  // 0 means that the dialog did not handle the message, where a handled command such as a press of
  // OK answers 1.
  for (const auto& m : ui_.delivered) EXPECT_EQ(m.answer, 0) << m.message;
  EXPECT_TRUE(ui_.boxes().empty());
  EXPECT_TRUE(ran.empty());
}

TEST_F(MainDialog, UnknownCommandIsNotHandled) {
  with_main_dialog([&](ScriptedDialog& d) { EXPECT_EQ(d.send(ui::WM_COMMAND, 4711), 0); });
}

}  // namespace
}  // namespace qvk
