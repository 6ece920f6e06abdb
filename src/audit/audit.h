// SPDX-License-Identifier: BSD-2-Clause
// Weak keys among many: the keys of many files gathered, then every finding for each key.
// Nothing found is a factor or a private key: a finding tells what is weak and why.
#pragma once

#include <openssl/bn.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "audit/batch_gcd.h"
#include "audit/check_table.h"
#include "audit/checks.h"
#include "audit/known_lists.h"
#include "audit/mpz.h"
#include "keylib/key_file.h"

namespace qvk::audit {

struct Key {
  Mpz n, e;
  std::size_t file;  // index into KeySet::files
  int line;          // 0 for an identity file
  std::optional<std::string> comment;  // as stored; none for a key line without one
  bool has_exponent = true;            // false for a bare modulus: e is 0, its checks left out
  std::optional<std::string> host;     // a key line's leading field, as written
};

struct KeySet {
  std::vector<std::string> files;
  std::vector<Key> keys;

  std::size_t add_file(std::string name);
  void add(std::size_t file, int line, const BIGNUM* e, const BIGNUM* n, const char* comment,
           const char* host = nullptr);
};

// Adds the keys of the regular file open as fd, as set.files[file], read as fingerprint reads
// them (keylib/key_file.h): an identity file's public half, or each key line; why it gave
// none.
NoKey add_key_file(KeySet& set, std::size_t file, int fd);
// Adds each key line of a stream (standard input), read from where it stands.
NoKey add_key_lines(KeySet& set, std::size_t file, int fd);

// What is known to be broken, beside the keys: products of known primes, and blocklists.
struct KnownLists {
  std::vector<Mpz> known_primes;
  std::vector<Blocklist> blocklists;
};

// A finding names this many partners at most and counts the rest: one default key on 10^5
// devices would otherwise name 10^10 places.
inline constexpr std::size_t partners_named = 16;

struct Finding {
  Kind kind;
  std::vector<std::size_t> with;  // keys, for shared_prime and same_key: the first of them
  std::size_t more = 0;           // the partners beyond those named
  bool all_shared = false;        // shared_prime: both primes stand in others
  ExponentFault exponent = ExponentFault::none;
  std::size_t blocklist = 0;  // blocklisted: which of KnownLists::blocklists
  unsigned list = 0;          // blocklisted: the number of the list the key is on there
};

struct KeyFindings {
  std::size_t key;
  std::vector<Finding> findings;
  // same-key alone is no weakness.
  bool weak() const;
};

// Every key with a finding, in the order of the set. With a memory bound (bytes of resident
// size; 0: none), trees that would not fit are cut into parts (parts_used tells how many), and
// a bound that even the smallest parts exceed throws MemoryTooSmall.
std::vector<KeyFindings> audit_keys(const KeySet& set, unsigned jobs, const TreeProgress& progress = {},
                                    const KnownLists& lists = {}, std::size_t memory_bound = 0,
                                    std::size_t* parts_used = nullptr);

}  // namespace qvk::audit
