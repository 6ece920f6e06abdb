// SPDX-License-Identifier: BSD-2-Clause
// Lists of what is known to be broken: primes shared among keys on the Internet, and
// the blocklists of compromised keys that weak-key checkers download.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audit/mpz.h"

namespace qvk::audit {

// The numbers of a list of known primes: text, "#" lines comments, every other line one number
// in hexadecimal (a product of primes). False, with errno set or EINVAL for a line that is no
// number or ENOTSUP for what is no regular file, when the file cannot be read as one; numbers
// holds what was read before.
bool read_known_primes(const std::string& path, std::vector<Mpz>& numbers, int& bad_line);

// The first 15 bytes of the SHA-256 of n written big-endian without leading zero bytes.
using BlockHash = std::array<unsigned char, 15>;
BlockHash block_hash(const Mpz& n);

// A file of 16-byte records in ascending order, each a BlockHash and the number of the list it
// comes from, searched where it lies: a sample of its records in memory, one read of a block
// of records per search. Movable, not copyable; searched from any thread.
class Blocklist {
 public:
  // errno on failure; EINVAL when its size is no whole number of records or its sample is out
  // of order; ENOTSUP for what is no regular file.
  static std::optional<Blocklist> open(const std::string& path);
  Blocklist(Blocklist&& other) noexcept;
  Blocklist& operator=(Blocklist&&) = delete;
  ~Blocklist();
  // The list's number, when the hash is in the file.
  std::optional<unsigned> find(const BlockHash& hash) const;
  std::uint64_t records() const { return records_; }

 private:
  static constexpr std::uint64_t step = 256;  // records per sampled block: one page
  Blocklist(int fd, std::uint64_t records) : fd_(fd), records_(records) {}
  int fd_;
  std::uint64_t records_;
  std::vector<BlockHash> sample_;  // the first record of each block
};

}  // namespace qvk::audit
