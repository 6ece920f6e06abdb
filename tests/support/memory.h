// SPDX-License-Identifier: BSD-2-Clause
// Whether a secret is left anywhere in the test process's writable memory.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qvk::test {

// Whether bytes are anywhere in the process's writable memory. They are given XOR-ed with 0x5A,
// so that the needle itself is no match.
inline bool in_writable_memory(const std::string& masked) {
  std::ifstream maps("/proc/self/maps");
  int mem = open("/proc/self/mem", O_RDONLY);
  EXPECT_GE(mem, 0);
  std::vector<unsigned char> chunk(1 << 20);
  bool found = false;
  for (std::string line; !found && std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    unsigned long start = std::stoul(range.substr(0, range.find('-')), nullptr, 16);
    unsigned long end = std::stoul(range.substr(range.find('-') + 1), nullptr, 16);
    for (unsigned long at = start; !found && at < end; at += chunk.size() - masked.size()) {
      ssize_t n = pread(mem, chunk.data(), std::min<unsigned long>(chunk.size(), end - at), static_cast<off_t>(at));
      for (ssize_t i = 0; n > 0 && !found && i + static_cast<ssize_t>(masked.size()) <= n; ++i) {
        std::size_t k = 0;
        while (k < masked.size() && (chunk[static_cast<std::size_t>(i) + k] ^ 0x5A) == static_cast<unsigned char>(masked[k])) ++k;
        found = k == masked.size();
      }
      if (n <= 0 || static_cast<unsigned long>(n) < chunk.size()) break;
    }
  }
  close(mem);
  // What was read may hold the secret: a later search must not find this copy.
  explicit_bzero(chunk.data(), chunk.size());
  return found;
}

// The text XOR-ed with 0x5A, for in_writable_memory: the needle is then no match itself.
inline std::string masked(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c ^ 0x5A);
  return out;
}

}  // namespace qvk::test
