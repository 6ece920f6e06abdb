// SPDX-License-Identifier: BSD-2-Clause
// The checks that look at one key alone.
#pragma once

#include "audit/mpz.h"

namespace qvk::audit {

inline constexpr unsigned fewest_sound_bits = 1024;
inline constexpr unsigned long small_factor_bound = 1ul << 16;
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

}  // namespace qvk::audit
