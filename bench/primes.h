// SPDX-License-Identifier: BSD-2-Clause
// The random primes of the audit's benchmarks.
#pragma once
#include <gmp.h>

namespace qvk::bench {

// A random prime of 512 bits, its top two bits set so that a product of two has 1024.
inline void random_prime(mpz_t p, gmp_randstate_t random) {
  mpz_urandomb(p, random, 512);
  mpz_setbit(p, 511);
  mpz_setbit(p, 510);
  mpz_setbit(p, 0);
  while (mpz_probab_prime_p(p, 1) == 0) mpz_add_ui(p, p, 2);
}

}  // namespace qvk::bench
