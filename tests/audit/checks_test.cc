// SPDX-License-Identifier: BSD-2-Clause
#include "audit/checks.h"

#include <gtest/gtest.h>

#include "audit/made_keys.h"
#include "audit/primes.h"

namespace qvk::audit {
namespace {

using test::primes_of;
using test::product;

TEST(Checks, FermatFactorsCloseOnesOnly) {
  std::vector<Mpz> close = primes_of("close-primes.txt"), primes = primes_of("primes-512.txt");
  ASSERT_EQ(close.size(), 2u);
  EXPECT_TRUE(fermat_factors(product(close[0], close[1])));
  EXPECT_TRUE(fermat_factors(product(close[0], close[0])));
  EXPECT_FALSE(fermat_factors(product(primes[0], primes[1])));
  // a prime itself: only the trivial n * 1
  EXPECT_FALSE(fermat_factors(primes[2]));
}

TEST(Checks, SmallFactorsBelowTwoToTheTwenty) {
  std::vector<Mpz> primes = primes_of("primes-512.txt");
  // Primes as `openssl prime` tells them: 1048573 = 2^20 - 3 the largest below 2^20, 1048583 the
  // smallest above.
  struct Case {
    unsigned long factor;  // times two primes of 512 bits
    bool small;
  } cases[] = {{2, true},       {3, true},         {65521, true},          {65537, true},
               {1048573, true}, {1048583, false}, {1048583ul * 3, true}, {1, false}};
  for (const Case& c : cases) {
    Mpz n = product(primes[0], primes[1]);
    mpz_mul_ui(n.get(), n.get(), c.factor);
    EXPECT_EQ(has_small_factor(n), c.small) << c.factor;
  }
  EXPECT_TRUE(has_small_factor(Mpz(1048573)));
  EXPECT_FALSE(has_small_factor(Mpz(1)));
}

TEST(Checks, ExponentFaults) {
  Mpz n = product(primes_of("primes-512.txt")[0], primes_of("primes-512.txt")[1]);
  Mpz just_below = n, above = n;
  mpz_sub_ui(just_below.get(), n.get(), 2);  // n is odd: n - 2 is odd
  mpz_add_ui(above.get(), n.get(), 2);
  struct Case {
    Mpz e;
    ExponentFault fault;
  } cases[] = {{Mpz(0), ExponentFault::below_3},       {Mpz(1), ExponentFault::below_3},
               {Mpz(2), ExponentFault::below_3},       {Mpz(3), ExponentFault::none},
               {Mpz(4), ExponentFault::even},          {Mpz(35), ExponentFault::none},
               {Mpz(65537), ExponentFault::none},      {just_below, ExponentFault::none},
               {n, ExponentFault::not_below_modulus},  {above, ExponentFault::not_below_modulus}};
  for (const Case& c : cases)
    EXPECT_EQ(exponent_fault(c.e, n), c.fault) << mpz_get_str(nullptr, 10, c.e.get());
}

}  // namespace
}  // namespace qvk::audit

namespace qvk::audit {
namespace {

using test::KeyMaker;

// Each check against moduli made with and without its weakness.
TEST(Checks, EachWeaknessOnMadeModuli) {
  KeyMaker make;
  Mpz p = make.prime(512), q = make.prime(512), pq = KeyMaker::times(p, q);
  Mpz cube = make.prime(342);
  mpz_pow_ui(cube.get(), cube.get(), 3);
  // 2^1021 - 1 is composite (1021 is no Mersenne prime's exponent) and, as every such number,
  // passes Fermat's test to base 2: 2^1021 = 1 modulo it, and 1021 divides it less one.
  Mpz mersenne;
  mpz_ui_pow_ui(mersenne.get(), 2, 1021);
  mpz_sub_ui(mersenne.get(), mersenne.get(), 1);
  // 1093^2 passes that test too (1093 is a Wieferich prime).
  Mpz wieferich(1093 * 1093), power_of_two;
  mpz_ui_pow_ui(power_of_two.get(), 2, 1024);
  struct Case {
    const char* what;
    Mpz n;
    bool prime, roca, sparse;
  } cases[] = {
      {"two random primes", pq, false, false, false},
      {"a prime", make.prime(1024), true, false, false},
      {"a square of a prime", KeyMaker::times(p, p), true, false, false},
      {"a cube of a prime", cube, true, false, false},
      {"a base-2 pseudoprime", mersenne, false, false, false},
      {"a square passing Fermat's test", wieferich, true, false, false},
      {"2", Mpz(2), true, false, false},
      {"2^1024", power_of_two, true, false, true},
      {"a square of two primes", KeyMaker::times(pq, pq), false, false, false},
      {"Infineon's primes, 1024 bits", KeyMaker::times(make.roca_prime(512, 71), make.roca_prime(512, 71)), false, true, false},
      {"Infineon's primes, 2048 bits", KeyMaker::times(make.roca_prime(1024, 126), make.roca_prime(1024, 126)), false, true, false},
      {"Infineon's primes, 512 bits", KeyMaker::times(make.roca_prime(256, 39), make.roca_prime(256, 39)), false, true, false},
      // Its primorial is that of smaller keys: primes between 167 and 353 are not in it.
      {"Infineon's small primorial at 1024 bits", KeyMaker::times(make.roca_prime(512, 39), make.roca_prime(512, 39)), false, false, false},
      {"one of Infineon's primes", KeyMaker::times(make.roca_prime(512, 71), q), false, false, false},
      {"sparse primes", KeyMaker::times(make.sparse_prime(512), make.sparse_prime(512)), false, false, true},
      {"one sparse prime", KeyMaker::times(make.sparse_prime(512), q), false, false, false},
  };
  for (const Case& a : cases)
    for (const Case& b : cases) {
      std::array<bool, 2> both = primes_or_prime_powers(a.n, b.n);
      EXPECT_EQ(both[0], a.prime) << a.what << " beside " << b.what;
      EXPECT_EQ(both[1], b.prime) << b.what << " beside " << a.what;
    }
  for (const Case& c : cases) {
    EXPECT_EQ(prime_or_prime_power(c.n), c.prime) << c.what;
    EXPECT_EQ(roca_mark(c.n), c.roca) << c.what;
    EXPECT_EQ(sparse_bits(c.n), c.sparse) << c.what;
  }
}

// Wiener's bound d < n^(1/4)/3: about 254 bits for a modulus of 1024.
TEST(Checks, SmallPrivateExponentWithinWienersBound) {
  KeyMaker make;
  struct Case {
    unsigned d_bits;
    bool found;
  } cases[] = {{64, true}, {200, true}, {250, true}, {300, false}, {512, false}};
  for (const Case& c : cases) {
    auto [n, e] = make.small_d_key(1024, c.d_bits);
    EXPECT_EQ(small_private_exponent(e, n), c.found) << c.d_bits;
  }
  Mpz n = make.modulus();
  for (const Mpz& e : {Mpz(35), Mpz(37), Mpz(65537), Mpz(0xFFFFFFFFul), make.exponent(1000)})
    EXPECT_FALSE(small_private_exponent(e, n)) << mpz_get_str(nullptr, 10, e.get());
}

}  // namespace
}  // namespace qvk::audit
