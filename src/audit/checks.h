// SPDX-License-Identifier: BSD-2-Clause
// The checks that look at one key alone.
#pragma once

#include <array>

#include "audit/mpz.h"

namespace qvk::audit {

inline constexpr unsigned fewest_sound_bits = 1024;
inline constexpr unsigned long small_factor_bound = 1ul << 20;
// Primes that agree in about their top quarter fall within this many steps of Fermat's method.
inline constexpr unsigned fermat_steps = 100;

enum class ExponentFault { none, below_3, even, not_below_modulus };

ExponentFault exponent_fault(const Mpz& e, const Mpz& n);
// A prime factor below small_factor_bound.
bool has_small_factor(const Mpz& n);
// The product of the primes below small_factor_bound, made once: among the moduli of a batch
// GCD, it shares its prime with each modulus that has a small factor.
const Mpz& small_primes_product();
// Fermat's method, n = a^2 - b^2 = (a - b)(a + b), finds factors above 1 within fermat_steps.
bool fermat_factors(const Mpz& n);
// n is a prime or a power of one.
bool prime_or_prime_power(const Mpz& n);
// The same of two moduli at once: two of 1024 bits are exponentiated side by side, which takes
// less than half the time of two where the processor has 52-bit vector multiplies.
std::array<bool, 2> primes_or_prime_powers(const Mpz& a, const Mpz& b);
// Wiener's attack: the continued fraction of e/n yields d < n^(1/4)/3. Only exponents of more
// than wiener_fewest_bits can go with so small a d; others are not looked at.
inline constexpr unsigned wiener_fewest_bits = 32;
bool small_private_exponent(const Mpz& e, const Mpz& n);
// The mark of Infineon's primes, p = k*M + (65537^a mod M) for a primorial M of the key's size: for each
// odd prime r of M, n mod r lies in the subgroup that 65537 generates modulo r (Nemec et al. 2017).
bool roca_mark(const Mpz& n);
// Below 40 % one bits in the whole modulus and in its lower half (its small factors apart).
bool sparse_bits(const Mpz& n);

}  // namespace qvk::audit
