// SPDX-License-Identifier: BSD-2-Clause
#include "audit/checks.h"

#include <algorithm>
#include <vector>

#include "keylib/ossl.h"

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

namespace {

// After a Fermat test: a modulus that passed it is prime unless a pseudoprime; one that failed
// is composite, and a power of a prime only if a perfect power.
bool prime_or_prime_power_after(const Mpz& n, bool passed_fermat) {
  if (passed_fermat && mpz_probab_prime_p(n.get(), 25) != 0) return true;
  if (!mpz_perfect_power_p(n.get())) return false;
  Mpz root;
  for (unsigned long k = 2; k <= mpz_sizeinbase(n.get(), 2); ++k)
    if (mpz_root(root.get(), n.get(), k) != 0) return prime_or_prime_power(root);
  return false;
}

BignumPtr to_bignum(const Mpz& n) {
  std::vector<unsigned char> bytes((mpz_sizeinbase(n.get(), 2) + 7) / 8);
  std::size_t written = 0;
  mpz_export(bytes.data(), &written, 1, 1, 0, 0, n.get());
  return BignumPtr(BN_bin2bn(bytes.data(), static_cast<int>(written), nullptr));
}

}  // namespace

bool prime_or_prime_power(const Mpz& n) {
  if (mpz_cmp_ui(n.get(), 2) < 0) return false;
  Mpz two(2), n_1, x;
  mpz_sub_ui(n_1.get(), n.get(), 1);
  mpz_powm(x.get(), two.get(), n_1.get(), n.get());
  return prime_or_prime_power_after(n, mpz_cmp_ui(x.get(), 1) == 0 || mpz_cmp_ui(n.get(), 2) == 0);
}

std::array<bool, 2> primes_or_prime_powers(const Mpz& a, const Mpz& b) {
  // Odd and above 3, as the paired exponentiation takes them; its base -2 for 2, whose size
  // it needs: (-2)^(n-1) = 2^(n-1) for odd n.
  auto fits = [](const Mpz& n) { return mpz_odd_p(n.get()) && mpz_cmp_ui(n.get(), 3) > 0; };
  auto one_at_a_time = [&]() -> std::array<bool, 2> { return {prime_or_prime_power(a), prime_or_prime_power(b)}; };
  if (!fits(a) || !fits(b)) return one_at_a_time();
  BnCtxPtr ctx(BN_CTX_new());
  struct Side {
    BignumPtr n, base, exponent, x = bn_new();
    OsslPtr<BN_MONT_CTX, BN_MONT_CTX_free> mont{BN_MONT_CTX_new()};
  } side[2];
  const Mpz* moduli[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    Side& s = side[i];
    s.n = to_bignum(*moduli[i]);
    s.base.reset(BN_dup(s.n.get()));
    s.exponent.reset(BN_dup(s.n.get()));
    if (!ctx || !s.n || !s.base || !s.exponent || !s.x || !s.mont || !BN_sub_word(s.base.get(), 2) ||
        !BN_sub_word(s.exponent.get(), 1) || !BN_MONT_CTX_set(s.mont.get(), s.n.get(), ctx.get()))
      return one_at_a_time();
  }
  if (!BN_mod_exp_mont_consttime_x2(side[0].x.get(), side[0].base.get(), side[0].exponent.get(), side[0].n.get(),
                                    side[0].mont.get(), side[1].x.get(), side[1].base.get(), side[1].exponent.get(),
                                    side[1].n.get(), side[1].mont.get(), ctx.get()))
    return one_at_a_time();
  return {prime_or_prime_power_after(a, BN_is_one(side[0].x.get())), prime_or_prime_power_after(b, BN_is_one(side[1].x.get()))};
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
