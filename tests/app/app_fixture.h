// SPDX-License-Identifier: BSD-2-Clause
// The front end under the scripted backend, with its settings file in a fresh folder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "app/dialogs.h"
#include "app/resources.h"
#include "app/texts.h"
#include "platform/log.h"
#include "settings/settings.h"
#include "support/files.h"
#include "support/scripted_backend.h"

namespace qvk {

class AppTest : public ScriptedUiTest {
 protected:
  void SetUp() override {
    ScriptedUiTest::SetUp();
    settings_set_program_path(dir_ / "qv-keygen");
    // No test reads or writes the settings of the user running it, root's included.
    settings_set_config_home((dir_ / "config").string());
    settings = Settings{};
    identity_path[0] = '\0';
  }
  void TearDown() override {
    commands_set_front_end(nullptr);
    main_dialog_set_commands(nullptr);
    main_window = nullptr;
    log_set_report_window(nullptr);
    settings_set_program_path(std::nullopt);
    settings_set_config_home(std::nullopt);
    ScriptedUiTest::TearDown();
  }

  std::filesystem::path settings_file() const { return dir_ / "config" / "Quorvane" / "Quorvane.ini"; }
  void write_settings(const std::string& content) const {
    std::filesystem::create_directories(settings_file().parent_path());
    write_file(settings_file(), content);
  }
  std::string read_settings() const { return read_file(settings_file()); }

  // Runs the main dialog: the script acts on it, then Exit ends it.
  void with_main_dialog(const ScriptedBackend::DialogScript& script) {
    ui_.on_dialog(IDD_MAIN, [script](ScriptedDialog& d) {
      script(d);
      d.press(ui::IDCANCEL);
    });
    EXPECT_EQ(ui_.dialog_box(main_dialog_template(), nullptr, main_dialog_proc), 0);
  }

  TempFolder folder_;
  const std::filesystem::path& dir_ = folder_.path();
};

}  // namespace qvk
