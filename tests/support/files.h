// SPDX-License-Identifier: BSD-2-Clause
// Files for tests: a fresh folder per test, whole-file reads and writes, time stamps.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace qvk {

// A fresh folder, removed with all in it when the guard ends, also when the test failed.
// A death test of the "threadsafe" style runs the test again in a fresh copy of the program,
// which ends without removing anything: that copy works in the folder of the test that
// started it, named in QVK_TEST_FOLDER, and leaves it to that test.
class TempFolder {
 public:
  explicit TempFolder(const char* prefix = "qvk-") {
    const char* parent = std::getenv(variable);
    if (!GTEST_FLAG_GET(internal_run_death_test).empty() && parent != nullptr) {
      path_ = parent;
      return;
    }
    if (parent != nullptr) outer_ = parent;
    std::string pattern = testing::TempDir() + prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "no temporary folder";
      return;
    }
    path_ = pattern;
    owned_ = true;
    setenv(variable, pattern.c_str(), 1);
  }
  ~TempFolder() {
    if (!owned_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    if (outer_) setenv(variable, outer_->c_str(), 1);
    else unsetenv(variable);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  static constexpr char variable[] = "QVK_TEST_FOLDER";
  std::filesystem::path path_;
  std::optional<std::string> outer_;
  bool owned_ = false;
};

inline void write_file(const std::filesystem::path& file, const std::string& content) {
  std::ofstream(file, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Ages a file, so that any later rewrite shows in its modification time.
inline constexpr time_t aged_mtime = 1000000;
inline void age_file(const std::filesystem::path& file) {
  struct timespec times[2] = {{aged_mtime, 0}, {aged_mtime, 0}};
  EXPECT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}
inline time_t mtime(const std::filesystem::path& file) {
  struct stat st {};
  EXPECT_EQ(stat(file.c_str(), &st), 0) << file;
  return st.st_mtim.tv_sec;
}

}  // namespace qvk
