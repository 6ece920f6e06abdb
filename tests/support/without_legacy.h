// SPDX-License-Identifier: BSD-2-Clause
// Runs part of a test in a fresh copy of the test program whose OpenSSL cannot find its
// legacy provider (no DES-CBC, no BF-CBC), as on a system where that module is missing.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace qvk::test {

// For the life of the guard, death tests start the program afresh (fork and exec) instead
// of forking it as it is: the key library's OpenSSL context must not exist yet in the child.
class FreshChildren {
 public:
  FreshChildren() : previous_(GTEST_FLAG_GET(death_test_style)) { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  ~FreshChildren() { GTEST_FLAG_SET(death_test_style, previous_); }
  FreshChildren(const FreshChildren&) = delete;
  FreshChildren& operator=(const FreshChildren&) = delete;

 private:
  std::string previous_;
};

// In the child, before anything loads a provider: the module folder is an empty one.
inline void hide_legacy_provider(const std::filesystem::path& empty_folder) {
  std::filesystem::create_directories(empty_folder);
  setenv("OPENSSL_MODULES", empty_folder.c_str(), 1);
}

// The child's verdict: exit status 0 when none of its expectations failed.
[[noreturn]] inline void end_child() {
  std::fflush(nullptr);
  _exit(testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace qvk::test
