// SPDX-License-Identifier: BSD-2-Clause
#include "audit/checks.h"

#include <gtest/gtest.h>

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
