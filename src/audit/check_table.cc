// SPDX-License-Identifier: BSD-2-Clause
#include "audit/check_table.h"

#include <cstdlib>

namespace qvk::audit {
namespace {

constexpr Check table[] = {
    {Kind::shared_prime, "shared-prime", Scope::whole_set,
     "shares a prime factor with another modulus: anyone holding both public keys factors them with one gcd", true},
    {Kind::same_key, "same-key", Scope::whole_set,
     "the same modulus stands in several places: whoever holds one of its private keys holds them all", false},
    {Kind::close_primes, "close-primes", Scope::one_key,
     "its two primes lie so close together that Fermat's method factors it at once", true},
    {Kind::small_factor, "small-factor", Scope::one_key,
     "its modulus has a small prime factor: trial division factors it at once", true},
    {Kind::short_modulus, "short", Scope::one_key,
     "its modulus is too short: the number field sieve factors it with the means of a well-funded attacker", true},
    {Kind::bad_exponent, "bad-exponent", Scope::one_key,
     "its public exponent cannot make a sound RSA key: signatures can be forged or messages read", true},
    {Kind::prime_modulus, "prime-modulus", Scope::one_key,
     "its modulus is a prime or a power of a prime: anyone computes the private key from the public key at once",
     true},
    {Kind::small_private_exponent, "small-private-exponent", Scope::one_key,
     "its private exponent is so small that the continued fraction of e/n gives it (Wiener's attack): anyone "
     "computes the private key from the public key",
     true},
    {Kind::roca, "roca", Scope::one_key,
     "its modulus carries the mark of primes made by Infineon's RSA library (ROCA, CVE-2017-15361): "
     "Coppersmith's method factors it from the public key alone",
     true},
    {Kind::sparse_modulus, "sparse-modulus", Scope::one_key,
     "its modulus has far fewer one bits than a product of random primes: primes of a few nonzero words, which "
     "polynomial methods factor from the public key",
     true},
    {Kind::known_prime, "known-prime", Scope::one_key,
     "its modulus holds a prime known to be shared among keys on the Internet: anyone with that list factors it",
     true},
    {Kind::blocklisted, "blocklisted", Scope::one_key,
     "the key is on a published list of compromised keys: its private key is known", true},
};

}  // namespace

std::span<const Check> checks() { return table; }

const Check& check_of(Kind kind) {
  for (const Check& c : table)
    if (c.kind == kind) return c;
  std::abort();  // every Kind has its row
}

const Check* check_named(std::string_view name) {
  for (const Check& c : table)
    if (name == c.name) return &c;
  return nullptr;
}

}  // namespace qvk::audit
