// SPDX-License-Identifier: BSD-2-Clause
#include "audit/checks.h"

#include <algorithm>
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

namespace qvk::audit {

bool prime_or_prime_power(const Mpz& n) {
  if (mpz_cmp_ui(n.get(), 2) < 0) return false;
  // One round: a composite fails it with near certainty, and every prime passes.
  if (mpz_probab_prime_p(n.get(), 1) != 0) return true;
  if (!mpz_perfect_power_p(n.get())) return false;
  Mpz root;
  for (unsigned long k = 2; k <= mpz_sizeinbase(n.get(), 2); ++k)
    if (mpz_root(root.get(), n.get(), k) != 0) return mpz_probab_prime_p(root.get(), 25) != 0 || prime_or_prime_power(root);
  return false;
}

bool small_private_exponent(const Mpz& e, const Mpz& n) {
  if (mpz_sizeinbase(e.get(), 2) <= wiener_fewest_bits || mpz_cmp(e.get(), n.get()) >= 0 || mpz_even_p(n.get()))
    return false;
  // Convergents k/d of e/n: for the right one, e*d - 1 = k*phi(n), and phi(n) gives p + q.
  Mpz a(e), b(n), q, t, k0(0), k1(1), d0(1), d1(0), phi, s, disc, bound;
  // d < n^(1/4)/3 is 81 d^4 < n.
  auto within = [&](const Mpz& d) {
    mpz_pow_ui(bound.get(), d.get(), 4);
    mpz_mul_ui(bound.get(), bound.get(), 81);
    return mpz_cmp(bound.get(), n.get()) < 0;
  };
  while (mpz_sgn(b.get()) != 0) {
    mpz_fdiv_qr(q.get(), t.get(), a.get(), b.get());
    mpz_swap(a.get(), b.get());
    mpz_swap(b.get(), t.get());
    // k2 = q*k1 + k0, d2 = q*d1 + d0
    mpz_addmul(k0.get(), q.get(), k1.get());
    mpz_swap(k0.get(), k1.get());
    mpz_addmul(d0.get(), q.get(), d1.get());
    mpz_swap(d0.get(), d1.get());
    if (!within(d1)) return false;
    if (mpz_sgn(k1.get()) == 0) continue;
    mpz_mul(phi.get(), e.get(), d1.get());
    mpz_sub_ui(phi.get(), phi.get(), 1);
    if (!mpz_divisible_p(phi.get(), k1.get())) continue;
    mpz_divexact(phi.get(), phi.get(), k1.get());
    // p + q = n - phi + 1; p and q are the roots of x^2 - (p + q) x + n.
    mpz_sub(s.get(), n.get(), phi.get());
    mpz_add_ui(s.get(), s.get(), 1);
    if (mpz_sgn(s.get()) <= 0) continue;
    mpz_mul(disc.get(), s.get(), s.get());
    mpz_submul_ui(disc.get(), n.get(), 4);
    if (mpz_sgn(disc.get()) > 0 && mpz_perfect_square_p(disc.get())) return true;
  }
  return false;
}

namespace {

// The library's primorial M is the product of the first 39, 71, 126 or 225 primes, by the key's
// size: each of them divides M. For each odd one, which residues modulo r are powers of 65537.
struct RocaGroups {
  std::vector<unsigned> primes;  // those whose subgroup is not the whole group: the others tell nothing
  std::vector<unsigned> rank;    // each one's place among all primes, 2 the first
  std::vector<std::vector<bool>> members;
  RocaGroups() {
    unsigned count = 0;
    for (unsigned r = 2; count < 225; ++r) {
      bool prime = true;
      for (unsigned f = 2; f * f <= r; ++f) prime = prime && r % f != 0;
      if (!prime) continue;
      ++count;
      if (r == 2) continue;
      std::vector<bool> in(r);
      unsigned g = 65537 % r, x = 1, order = 0;
      do {
        in[x] = true;
        x = x * g % r;
        ++order;
      } while (x != 1);
      if (order == r - 1) continue;
      primes.push_back(r);
      rank.push_back(count);
      members.push_back(std::move(in));
    }
  }
};

}  // namespace

bool roca_mark(const Mpz& n) {
  static const RocaGroups groups;
  if (mpz_cmp_ui(n.get(), 1) <= 0) return false;
  std::size_t bits = mpz_sizeinbase(n.get(), 2);
  unsigned in_primorial = bits >= 3968 ? 225 : bits >= 1984 ? 126 : bits >= 992 ? 71 : 39;
  for (std::size_t i = 0; i < groups.primes.size() && groups.rank[i] <= in_primorial; ++i)
    if (!groups.members[i][mpz_fdiv_ui(n.get(), groups.primes[i])]) return false;
  return true;
}

bool sparse_bits(const Mpz& n) {
  std::size_t bits = mpz_sizeinbase(n.get(), 2);
  if (mpz_sgn(n.get()) <= 0 || bits < 64) return false;
  std::size_t half = bits / 2;
  Mpz low;
  mpz_fdiv_r_2exp(low.get(), n.get(), half);
  // Below 40 %: 5 ones < 2 bits.
  return 5 * mpz_popcount(n.get()) < 2 * bits && 5 * mpz_popcount(low.get()) < 2 * half;
}

}  // namespace qvk::audit
