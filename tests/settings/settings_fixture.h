// SPDX-License-Identifier: BSD-2-Clause
// The settings file in a fresh folder of its own, with the reports it sends recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.h"
#include "settings/settings.h"
#include "support/files.h"

namespace qvk {

// The file a first start writes, spelled out by hand: comment block, empty line, defaults.
constexpr char fresh_file[] =
    "# RecentHost\t\t\thost\t\ttrue/false(Show server message)\n"
    "# ConfigFolder\t\t\tpath_of_your_config_folder\n"
    "# ConfigFile\t\t\tname_of_your_config_file\n"
    "# IdentityFile\t\t\tname_of_your_default_identity_file\n"
    "#       (you can also specify other identity files in your config file\n"
    "# KnownHostsFile\t\tname_of_your_known_hosts_file\n"
    "# AutomaticallyHide\t\ttrue/false\n"
    "\n"
    "ConfigFolder       \n"
    "ConfigFile         config\n"
    "IdentityFile       identity\n"
    "KnownHostsFile     known_hosts\n"
    "AutomaticallyHide  false\n";

struct Report {
  std::u16string caption, text;
  std::uint32_t style;
};
inline std::vector<Report> reports;
inline int report_window_object;

inline std::intptr_t record_report(ReportWindow, std::uint32_t message, std::uintptr_t wparam, std::intptr_t) {
  if (message == WM_REPORT) {
    const auto* r = reinterpret_cast<const ReportRecord*>(wparam);
    reports.push_back({r->caption, r->text, r->style});
  }
  return 0;
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) setenv(name_, value->c_str(), 1);
    else unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

class SettingsFile : public testing::Test {
 protected:
  void SetUp() override {
    settings_set_program_path(dir_ / "qv-keygen");
    // root takes no XDG_CONFIG_HOME: the folder is named for every user alike.
    settings_set_config_home((dir_ / "config home").string());
    // Nor the system's: a machine may have a Quorvane.ini in /etc/xdg.
    settings_set_config_dirs(system().string());
    settings = Settings{};
    reports.clear();
    log_set_report_channel({record_report, nullptr});
    log_set_report_window(&report_window_object);
  }
  void TearDown() override {
    log_set_report_window(nullptr);
    settings_set_program_path(std::nullopt);
    settings_set_config_home(std::nullopt);
    settings_set_config_dirs(std::nullopt);
  }

  // A copy of the record after reading the file with this content.
  Settings read_back(const std::string& content) {
    write(content);
    settings = Settings{};
    settings_read();
    return settings;
  }

  // The user's own file: nothing lies beside the program unless a test puts it there.
  std::filesystem::path file() const { return dir_ / "config home" / "Quorvane" / "Quorvane.ini"; }
  std::filesystem::path beside() const { return dir_ / "Quorvane.ini"; }
  // The system's folder of settings, as $XDG_CONFIG_DIRS names it.
  std::filesystem::path system() const { return dir_ / "system"; }
  void write(const std::string& content) const {
    std::filesystem::create_directories(file().parent_path());
    write_file(file(), content);
  }
  std::string read() const { return read_file(file()); }
  void expect_defaults() const {
    EXPECT_EQ(settings.recent_host_count, 0);
    EXPECT_EQ(settings.config_folder, u"");
    EXPECT_EQ(settings.config_file, u"config");
    EXPECT_EQ(settings.identity_file, u"identity");
    EXPECT_EQ(settings.known_hosts_file, u"known_hosts");
    EXPECT_FALSE(settings.automatically_hide);
  }

  TempFolder folder_;
  const std::filesystem::path& dir_ = folder_.path();
  // No test reads or writes the settings of the user running it.
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_ / "config home").string()};
  ScopedEnv home_{"HOME", (dir_ / "home").string()};
};

}  // namespace qvk
