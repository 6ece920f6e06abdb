// SPDX-License-Identifier: BSD-2-Clause
// Every kind of finding, one row each: the audit's wiring, the program's sentences and options,
// its help and the manual page's list are made from, or checked against, this table.
#pragma once

#include <span>
#include <string_view>

namespace qvk::audit {

enum class Kind {
  shared_prime,
  same_key,
  close_primes,
  small_factor,
  short_modulus,
  bad_exponent,
  prime_modulus,
  small_private_exponent,
  roca,
  sparse_modulus,
  known_prime,
  blocklisted,
};

enum class Scope { one_key, whole_set };

struct Check {
  Kind kind;
  const char* name;         // as text and JSON name it
  Scope scope;              // whether it looks at one key alone or at every key of the set
  const char* explanation;  // what it means and what an attacker can do; some findings add their details
  bool weak;                // whether a key with it counts as weak
};

// In the order findings are given for a key.
std::span<const Check> checks();
const Check& check_of(Kind kind);
inline const char* kind_name(Kind kind) { return check_of(kind).name; }
// Null for a name that is no kind.
const Check* check_named(std::string_view name);

}  // namespace qvk::audit
