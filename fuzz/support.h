// SPDX-License-Identifier: BSD-2-Clause
// What every fuzz target shares: fatal reports as crashes, the input as a file, checks.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace qvk::fuzz {

// The passphrase the seed identity files of ciphers 3 and 6 are encrypted under.
inline constexpr char seed_passphrase[] = "fuzz";

// A broken promise of the code under test: a crash libFuzzer keeps the input of.
#define QVK_FUZZ_CHECK(condition)                                                    \
  do {                                                                               \
    if (!(condition)) {                                                              \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

// A private folder for a target's files, removed at the end of the run.
struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvk-fuzz-XXXXXX").string();
    QVK_FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    path = pattern;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// The input as a file in memory, named by a path the readers open like any other.
class InputFile {
 public:
  InputFile() : fd_(memfd_create("fuzz-input", MFD_CLOEXEC)) {
    QVK_FUZZ_CHECK(fd_ >= 0);
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const char* hold(const std::uint8_t* data, std::size_t size) {
    QVK_FUZZ_CHECK(ftruncate(fd_, 0) == 0);
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      QVK_FUZZ_CHECK(n > 0);
      done += static_cast<std::size_t>(n);
    }
    return path_.c_str();
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace qvk::fuzz
