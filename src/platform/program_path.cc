// SPDX-License-Identifier: BSD-2-Clause
#include "platform/program_path.h"

#include <unistd.h>

#include <climits>

namespace qvk {

// Reads the /proc link to this process's executable.
std::string program_path() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  // readlink truncates silently, so a completely full buffer counts as failure.
  if (n <= 0 || n == static_cast<ssize_t>(sizeof path)) return {};
  return std::string(path, static_cast<std::size_t>(n));
}

}  // namespace qvk
