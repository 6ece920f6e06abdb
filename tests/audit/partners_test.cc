// SPDX-License-Identifier: BSD-2-Clause
// Shared parts taken apart into coprime parts: two values share a part exactly when they share a
// prime, checked against the primes each value was made of. And the keyed hash against SipHash's
// published vector and OpenSSL's own SipHash.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "audit/coprime_parts.h"
#include "audit/keyed_hash.h"

namespace qvk::audit {
namespace {

// Values of known primes: each value is the product of its primes (a prime listed twice is a
// square). Only the relation "holds the prime" is compared with the parts found.
struct Made {
  std::vector<Mpz> primes;
  std::vector<std::vector<std::size_t>> of;  // the primes of each value
};

Made made_of(std::size_t prime_count, unsigned seed) {
  Made m;
  std::mt19937_64 random(seed);
  Mpz next;
  mpz_set_ui(next.get(), 1);
  mpz_mul_2exp(next.get(), next.get(), 72);
  for (std::size_t i = 0; i < prime_count; ++i) {
    mpz_add_ui(next.get(), next.get(), random() % 10000 + 1);
    mpz_nextprime(next.get(), next.get());
    m.primes.push_back(next);
  }
  return m;
}

// The families {values holding part a} and {values holding prime p} must be the same: then two
// values share a part exactly when they share a prime.
void expect_parts_are_primes(const Made& m, unsigned long seed, unsigned threads) {
  std::vector<Mpz> values;
  for (const auto& primes : m.of) {
    Mpz& v = values.emplace_back(1);
    for (std::size_t p : primes) mpz_mul(v.get(), v.get(), m.primes[p].get());
  }
  std::vector<const Mpz*> pointers;
  for (const Mpz& v : values) pointers.push_back(&v);
  // Half the runs tell which values lie whole in the others, as the audit does.
  std::vector<char> whole;
  if (seed % 2 == 0) {
    std::map<std::size_t, std::size_t> holders;
    for (const auto& primes : m.of)
      for (std::size_t p : std::set<std::size_t>(primes.begin(), primes.end())) ++holders[p];
    for (const auto& primes : m.of)
      whole.push_back(std::all_of(primes.begin(), primes.end(), [&](std::size_t p) { return holders[p] > 1; }));
  }
  TaskPool pool(threads);
  std::vector<std::vector<std::size_t>> parts = coprime_parts(pointers, pool, seed, whole);
  ASSERT_EQ(parts.size(), values.size());
  std::map<std::size_t, std::set<std::size_t>> by_part, by_prime;
  for (std::size_t v = 0; v < values.size(); ++v) {
    for (std::size_t a : parts[v]) by_part[a].insert(v);
    for (std::size_t p : m.of[v]) by_prime[p].insert(v);
  }
  // Primes held by the very same values are one part: nothing tells them apart.
  std::set<std::set<std::size_t>> part_sets, prime_sets;
  for (auto& [a, holders] : by_part) part_sets.insert(holders);
  for (auto& [p, holders] : by_prime) prime_sets.insert(holders);
  EXPECT_TRUE(part_sets == prime_sets) << part_sets.size() << " parts for " << prime_sets.size() << " primes";
}

struct Shape {
  const char* name;
  Made (*make)();
};

const Shape shapes[] = {
    {"every pair of 45 primes",
     [] {
       Made m = made_of(45, 1);
       for (std::size_t a = 0; a < 45; ++a)
         for (std::size_t b = a + 1; b < 45; ++b) m.of.push_back({a, b});
       return m;
     }},
    {"a path, each prime in two values",
     [] {
       Made m = made_of(1201, 2);
       for (std::size_t a = 0; a + 1 < 1201; ++a) m.of.push_back({a, a + 1});
       return m;
     }},
    {"a hub prime in 300 values beside pairs",
     [] {
       Made m = made_of(900, 3);
       for (std::size_t a = 1; a < 301; ++a) m.of.push_back({0, a});
       for (std::size_t a = 301; a + 1 < 900; a += 2) m.of.push_back({a});  // one prime shared by two moduli
       for (std::size_t a = 301; a + 1 < 900; a += 2) m.of.push_back({a});
       return m;
     }},
    {"three primes, squares and values that divide others",
     [] {
       Made m = made_of(40, 4);
       for (std::size_t a = 0; a + 2 < 40; ++a) m.of.push_back({a, a + 1, a + 2});
       m.of.push_back({5, 5});
       m.of.push_back({5, 5, 7});
       m.of.push_back({7});
       m.of.push_back({9, 10});
       m.of.push_back({9, 10, 11});
       return m;
     }},
    {"a single value", [] {
       Made m = made_of(2, 5);
       m.of.push_back({0, 1});
       return m;
     }},
};

TEST(CoprimeParts, PartsAreThePrimesOfEveryShape) {
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Made m = shape.make();
    for (unsigned long seed : {1ul, 2ul, 99ul, 100ul})
      for (unsigned threads : {1u, 4u}) expect_parts_are_primes(m, seed, threads);
  }
}

TEST(CoprimeParts, DivisorsBesideSplitOnlyWhatTheirSiblingsSplit) {
  // 15 = 3 * 5 beside 3 alone splits; 7 * 11 beside nothing of it does not.
  std::vector<Mpz> values;
  for (unsigned long v : {15ul, 3ul, 77ul, 13ul}) values.emplace_back(v);
  std::vector<const Mpz*> pointers;
  for (const Mpz& v : values) pointers.push_back(&v);
  TaskPool pool(2);
  for (unsigned long seed = 0; seed < 8; ++seed) {
    std::vector<Mpz> found = divisors_beside(pointers, {0, 2}, pool, seed);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(mpz_cmp_ui(found[0].get(), 3) == 0 || mpz_cmp_ui(found[0].get(), 5) == 0, true) << seed;
    EXPECT_EQ(mpz_sgn(found[1].get()), 0) << seed;
  }
}

TEST(KeyedHash, SipHashAgreesWithThePaperAndOpenSsl) {
  unsigned char key[16], message[64];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i);
  for (int i = 0; i < 64; ++i) message[i] = static_cast<unsigned char>(i);
  // The paper's appendix: key 00..0f, message 00..0e.
  EXPECT_EQ(siphash24(key, message, 15), 0xa129ca6149be45e5ull);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  ASSERT_NE(mac, nullptr);
  for (std::size_t size = 0; size <= 64; ++size) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    std::size_t out_size = 8;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &out_size), OSSL_PARAM_construct_end()};
    unsigned char out[8];
    std::size_t written = 0;
    ASSERT_EQ(EVP_MAC_init(ctx, key, sizeof key, params), 1);
    ASSERT_EQ(EVP_MAC_update(ctx, message, size), 1);
    ASSERT_EQ(EVP_MAC_final(ctx, out, &written, sizeof out), 1);
    EVP_MAC_CTX_free(ctx);
    std::uint64_t expected = 0;
    for (int i = 7; i >= 0; --i) expected = expected << 8 | out[i];
    EXPECT_EQ(siphash24(key, message, size), expected) << size << " bytes";
  }
  EVP_MAC_free(mac);
}

}  // namespace
}  // namespace qvk::audit
