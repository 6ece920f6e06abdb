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

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = testing::TempDir() + "qvk-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no temporary folder";
    path_ = pattern;
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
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
