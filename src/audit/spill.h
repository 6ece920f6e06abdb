// SPDX-License-Identifier: BSD-2-Clause
// Numbers kept on disk while the audit of a large set does not need them: an unlinked file in
// the temporary folder, each number in a slot of its own, read back only where it is used.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "audit/mpz.h"
#include "platform/walk.h"

namespace qvk::audit {

// A write or read of the file failed or came short: the gcds cannot be trusted, so the audit
// stops. error is the system's errno.
struct SpillFailed {
  std::string folder;
  int error;
};

// $TMPDIR where it names an absolute folder, else /var/tmp.
std::string spill_folder();

class SpillFile {
 public:
  // A slot for each of these many limbs at most; throws SpillFailed where no file can be made.
  explicit SpillFile(const std::vector<std::size_t>& slot_limbs, std::string folder = spill_folder());

  // Thread-safe for different slots; a number must fit its slot.
  void write(std::size_t slot, const Mpz& number) const;
  Mpz read(std::size_t slot) const;

 private:
  [[noreturn]] void fail(int error) const;

  std::string folder_;
  walk::Fd fd_;
  std::vector<std::size_t> offset_, limbs_;
};

}  // namespace qvk::audit
