// SPDX-License-Identifier: BSD-2-Clause
// A kernel setting that a test changes for a while, as root.
#pragma once

#include <fstream>
#include <string>

namespace qvk {

// Writes a value to a kernel setting and puts the old one back at the end.
class KernelSetting {
 public:
  KernelSetting(const char* file, const char* value) : file_(file) {
    std::ifstream in(file);
    if (!(in >> old_)) return;
    std::ofstream out(file);
    set_ = static_cast<bool>(out << value << std::flush);
  }
  ~KernelSetting() {
    if (set_) std::ofstream(file_) << old_ << std::flush;
  }
  KernelSetting(const KernelSetting&) = delete;
  KernelSetting& operator=(const KernelSetting&) = delete;
  bool set() const { return set_; }

 private:
  const char* file_;
  std::string old_;
  bool set_ = false;
};

}  // namespace qvk
