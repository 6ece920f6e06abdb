// SPDX-License-Identifier: BSD-2-Clause
// A home of the test program's own: HOME and the XDG folders point into a fresh folder for
// as long as the guard lives, which then goes with all in it. What the tests, Qt (its file
// dialog's QtProject.conf, its runtime folder) and the programs they start write there never
// reaches the real home or /tmp. A death test's fresh copy of the program keeps the home of
// the test that started it: it ends without removing anything.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qvk::test {

class OwnHome {
 public:
  OwnHome() {
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
    std::string pattern = testing::TempDir() + "qvk-home-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("no home folder for the tests");
      std::exit(1);
    }
    path_ = pattern;
    // A test's user without root's powers may look in, as into any home.
    chmod(pattern.c_str(), 0755);
    std::filesystem::create_directory(path_ / "runtime");  // 0700 as mkdtemp gives, which Qt asks
    chmod((path_ / "runtime").c_str(), 0700);
    setenv("HOME", pattern.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (path_ / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (path_ / ".cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (path_ / ".local" / "share").c_str(), 1);
    setenv("XDG_STATE_HOME", (path_ / ".local" / "state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (path_ / "runtime").c_str(), 1);
  }
  ~OwnHome() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  OwnHome(const OwnHome&) = delete;
  OwnHome& operator=(const OwnHome&) = delete;

 private:
  std::filesystem::path path_;
};

}  // namespace qvk::test
