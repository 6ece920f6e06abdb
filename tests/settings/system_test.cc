// SPDX-License-Identifier: BSD-2-Clause
// The system's settings file under $XDG_CONFIG_DIRS, which stands in for a user who has none,
// and the file beside the program, which only a copy outside the system folders reads.
#include <sys/stat.h>
#include <unistd.h>

#include "settings_fixture.h"

namespace qvk {
namespace {

namespace fs = std::filesystem;

fs::path system_file(const fs::path& folder) { return folder / "Quorvane" / "Quorvane.ini"; }

void put(const fs::path& file, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(file.parent_path());
  write_file(file, content);
  ASSERT_EQ(chmod(file.c_str(), mode), 0);
}

TEST_F(SettingsFile, SystemFileIsReadWhenTheUserHasNoneAndNeitherIsWritten) {
  put(system_file(system()), "IdentityFile from the system\nConfigFolder /srv/keys\n");
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    settings = Settings{};
    settings_read();
    EXPECT_EQ(settings.identity_file, u"from the system");
    EXPECT_EQ(settings.config_folder, u"/srv/keys");
    EXPECT_EQ(settings_file_path, system_file(system()).string());
    // No file of defaults for the user, which would hide the system's from the next start on.
    EXPECT_FALSE(fs::exists(dir_ / "config home"));
    EXPECT_EQ(read_file(system_file(system())), "IdentityFile from the system\nConfigFolder /srv/keys\n");
    EXPECT_TRUE(reports.empty());
  }
}

TEST_F(SettingsFile, UsersOwnFileComesBeforeTheSystemFile) {
  put(system_file(system()), "IdentityFile from the system\n");
  write("IdentityFile own\n");
  settings_read();
  EXPECT_EQ(settings.identity_file, u"own");
  EXPECT_EQ(settings_file_path, file().string());
  // Something at the user's path that is no file is not passed over for the system's either.
  fs::remove(file());
  fs::create_directory(file());
  settings = Settings{};
  settings_read();
  expect_defaults();
  EXPECT_EQ(settings_file_path, file().string());
}

// The folders in their order; a relative entry, a folder without the file and a file that
// others may change are passed over; with no file taken, the user's own is made.
TEST_F(SettingsFile, FirstTrustedSystemFileInTheListIsRead) {
  const fs::path first = dir_ / "first", second = dir_ / "second", third = dir_ / "third";
  put(system_file(second), "IdentityFile second\n", 0664);
  put(system_file(third), "IdentityFile third\n");
  put(dir_ / "relative" / "Quorvane" / "Quorvane.ini", "IdentityFile relative\n");
  struct Case {
    std::string dirs;
    std::u16string identity;  // empty: none is taken, the user's file is made
  } cases[] = {
      {first.string() + ":" + second.string() + ":" + third.string(), u"third"},
      {"relative::" + third.string(), u"third"},
      {first.string() + ":" + second.string(), u""},
      {third.string() + ":" + second.string(), u"third"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dirs);
    fs::remove_all(dir_ / "config home");
    settings_set_config_dirs(c.dirs);
    settings = Settings{};
    settings_read();
    if (c.identity.empty()) {
      expect_defaults();
      EXPECT_EQ(settings_file_path, file().string());
      EXPECT_EQ(read(), fresh_file);
    } else {
      EXPECT_EQ(settings.identity_file, c.identity);
      EXPECT_FALSE(fs::exists(file()));
    }
  }
  EXPECT_EQ(read_file(system_file(second)), "IdentityFile second\n");
}

// A user's XDG_CONFIG_DIRS is followed; root's run takes /etc/xdg alone, as su and sudo -E may
// leave the variable at a user's folders.
TEST_F(SettingsFile, XdgConfigDirsIsTakenFromTheEnvironmentButNotByRoot) {
  put(system_file(system()), "IdentityFile named by the environment\n");
  settings_set_config_dirs(std::nullopt);
  ScopedEnv dirs("XDG_CONFIG_DIRS", "relative:" + system().string());
  settings_read();
  if (geteuid() == 0) {
    EXPECT_NE(settings_file_path, system_file(system()).string());
  } else {
    EXPECT_EQ(settings.identity_file, u"named by the environment");
    EXPECT_EQ(settings_file_path, system_file(system()).string());
  }
}

TEST_F(SettingsFile, OnlyAProgramOutsideTheSystemFoldersReadsAFileBesideIt) {
  const struct {
    const char* program;
    bool portable;
  } cases[] = {
      {"/usr/bin/qv-keygen", false},       {"/usr/local/bin/qv-keygen", false}, {"/bin/qv-keygen", false},
      {"/usr/sbin/qv-keygen", false},      {"/opt/qv-keygen/qv-keygen", true},  {"/home/me/qv/qv-keygen", true},
      {"/usr-tools/qv-keygen", true},      {"/media/stick/qv-keygen", true},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_portable(c.program), c.portable) << c.program;
  // A copy in a folder of its own, as the tests run it, reads the file beside it.
  write_file(beside(), "IdentityFile beside\n");
  settings_read();
  EXPECT_EQ(settings.identity_file, u"beside");
}

}  // namespace
}  // namespace qvk
