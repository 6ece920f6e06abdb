// SPDX-License-Identifier: BSD-2-Clause
// Moduli made as each weakness makes them, with GMP's random numbers (a fixed seed: the same
// keys every run). What a test expects follows from how the key was made.
#pragma once

#include <vector>

#include "audit/mpz.h"

namespace qvk::audit::test {

class KeyMaker {
 public:
  explicit KeyMaker(unsigned long seed = 35) {
    gmp_randinit_default(state_);
    gmp_randseed_ui(state_, seed);
  }
  ~KeyMaker() { gmp_randclear(state_); }
  KeyMaker(const KeyMaker&) = delete;
  KeyMaker& operator=(const KeyMaker&) = delete;

  // A random prime of exactly bits bits, its top two bits set: two of them make twice the bits.
  Mpz prime(unsigned bits) {
    Mpz p;
    do {
      mpz_urandomb(p.get(), state_, bits);
      mpz_setbit(p.get(), bits - 1);
      mpz_setbit(p.get(), bits - 2);
      mpz_nextprime(p.get(), p.get());
    } while (mpz_sizeinbase(p.get(), 2) != bits);
    return p;
  }
  static Mpz times(const Mpz& a, const Mpz& b) {
    Mpz n;
    mpz_mul(n.get(), a.get(), b.get());
    return n;
  }
  Mpz modulus(unsigned bits = 1024) { return times(prime(bits / 2), prime(bits - bits / 2)); }

  // Infineon's form: p = k*M + (65537^a mod M), M the product of the first `primes` primes.
  Mpz roca_prime(unsigned bits, unsigned primes) {
    Mpz m(1), r(1), g, a, k, p;
    for (unsigned i = 0; i < primes; ++i) {
      mpz_nextprime(r.get(), r.get());
      mpz_mul(m.get(), m.get(), r.get());
    }
    mpz_urandomb(a.get(), state_, 64);
    Mpz base(65537);
    mpz_powm(g.get(), base.get(), a.get(), m.get());
    unsigned k_bits = bits - static_cast<unsigned>(mpz_sizeinbase(m.get(), 2));
    do {
      mpz_urandomb(k.get(), state_, k_bits);
      mpz_setbit(k.get(), k_bits - 1);
      mpz_mul(p.get(), k.get(), m.get());
      mpz_add(p.get(), p.get(), g.get());
    } while (mpz_sizeinbase(p.get(), 2) != bits || mpz_probab_prime_p(p.get(), 30) == 0);
    return p;
  }

  // A prime of bits bits with `ones` one bits at most besides the top two and the lowest.
  Mpz sparse_prime(unsigned bits, unsigned ones = 4) {
    Mpz p;
    do {
      mpz_set_ui(p.get(), 1);
      mpz_setbit(p.get(), bits - 1);
      mpz_setbit(p.get(), bits - 2);
      for (unsigned i = 0; i < ones; ++i) mpz_setbit(p.get(), 1 + gmp_urandomm_ui(state_, bits - 3));
    } while (mpz_probab_prime_p(p.get(), 30) == 0);
    return p;
  }

  // A modulus of bits bits and an exponent whose private exponent has d_bits bits.
  std::pair<Mpz, Mpz> small_d_key(unsigned bits, unsigned d_bits) {
    for (;;) {
      Mpz p = prime(bits / 2), q = prime(bits / 2), n = times(p, q), phi, d, e, one(1);
      mpz_sub_ui(p.get(), p.get(), 1);
      mpz_sub_ui(q.get(), q.get(), 1);
      mpz_mul(phi.get(), p.get(), q.get());
      mpz_urandomb(d.get(), state_, d_bits);
      mpz_setbit(d.get(), d_bits - 1);
      mpz_setbit(d.get(), 0);
      if (mpz_invert(e.get(), d.get(), phi.get()) != 0) return {std::move(n), std::move(e)};
    }
  }

  // An odd exponent of bits bits, random.
  Mpz exponent(unsigned bits) {
    Mpz e;
    mpz_urandomb(e.get(), state_, bits);
    mpz_setbit(e.get(), bits - 1);
    mpz_setbit(e.get(), 0);
    return e;
  }

 private:
  gmp_randstate_t state_;
};

}  // namespace qvk::audit::test
