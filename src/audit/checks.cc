// SPDX-License-Identifier: BSD-2-Clause
#include "audit/checks.h"

#include <vector>

namespace qvk::audit {

const Mpz& small_primes_product() {
  static const Mpz product = [] {
    std::vector<bool> composite(small_factor_bound);
    std::vector<Mpz> factors;
    for (unsigned long p = 2; p < small_factor_bound; ++p) {
      if (composite[p]) continue;
      for (unsigned long m = p * p; m < small_factor_bound; m += p) composite[m] = true;
      factors.emplace_back(p);
    }
    // Pairwise, so that the multiplications stay balanced.
    while (factors.size() > 1) {
      std::vector<Mpz> above((factors.size() + 1) / 2);
      for (std::size_t i = 0; i < above.size(); ++i)
        if (2 * i + 1 < factors.size()) mpz_mul(above[i].get(), factors[2 * i].get(), factors[2 * i + 1].get());
        else above[i] = std::move(factors[2 * i]);
      factors = std::move(above);
    }
    return std::move(factors.front());
  }();
  return product;
}

ExponentFault exponent_fault(const Mpz& e, const Mpz& n) {
  if (mpz_cmp_ui(e.get(), 3) < 0) return ExponentFault::below_3;
  if (mpz_even_p(e.get())) return ExponentFault::even;
  if (mpz_cmp(e.get(), n.get()) >= 0) return ExponentFault::not_below_modulus;
  return ExponentFault::none;
}

bool has_small_factor(const Mpz& n) {
  if (mpz_sgn(n.get()) == 0) return true;
  Mpz g;
  mpz_gcd(g.get(), small_primes_product().get(), n.get());
  // A modulus that is itself a small prime is its own factor.
  return mpz_cmp_ui(g.get(), 1) > 0;
}

bool fermat_factors(const Mpz& n) {
  if (mpz_cmp_ui(n.get(), 4) < 0) return false;
  Mpz a, r;
  mpz_sqrtrem(a.get(), r.get(), n.get());
  if (mpz_sgn(r.get()) == 0) return true;  // p = q
  // r = a^2 - n for a from the root up: a + 1 adds 2a + 1.
  mpz_add_ui(a.get(), a.get(), 1);
  mpz_mul(r.get(), a.get(), a.get());
  mpz_sub(r.get(), r.get(), n.get());
  Mpz b;
  for (unsigned step = 0; step < fermat_steps; ++step) {
    if (mpz_perfect_square_p(r.get())) {
      // a - b = 1 is the trivial factorization n * 1.
      mpz_sqrt(b.get(), r.get());
      mpz_sub(b.get(), a.get(), b.get());
      return mpz_cmp_ui(b.get(), 1) > 0;
    }
    mpz_addmul_ui(r.get(), a.get(), 2);
    mpz_add_ui(r.get(), r.get(), 1);
    mpz_add_ui(a.get(), a.get(), 1);
  }
  return false;
}

}  // namespace qvk::audit
