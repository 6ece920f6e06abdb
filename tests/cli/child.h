// SPDX-License-Identifier: BSD-2-Clause
// A program run as a child process: its arguments and input in, its output and end out.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qvk::test {

struct ChildResult {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out, err;
};

struct ChildOptions {
  std::filesystem::path cwd;
  std::vector<std::string> env;  // NAME=value, over the test's own environment
  bool out_to_full = false;      // standard output on /dev/full
};

// Feeds input to standard input and closes it; gives up (and fails the test) after two minutes.
ChildResult run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::string& input, const ChildOptions& options = {});

// The lines of a text that ends with a line feed; a missing last line feed fails the test.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace qvk::test
