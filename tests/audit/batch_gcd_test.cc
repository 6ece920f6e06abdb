// SPDX-License-Identifier: BSD-2-Clause
// Batch GCD against plain pairwise gcds over moduli of openssl's primes.
#include "audit/batch_gcd.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <optional>
#include <random>
#include <set>
#include <utility>

#include "audit/primes.h"

namespace qvk::audit {
namespace {

using test::primes_of;
using test::product;

std::vector<const Mpz*> pointers(const std::vector<Mpz>& numbers) {
  std::vector<const Mpz*> to;
  for (const Mpz& n : numbers) to.push_back(&n);
  return to;
}

// For moduli of two primes each, gcd(n_i, product of the others) is the lcm of the gcds of
// n_i with each other modulus.
std::vector<Mpz> pairwise(const std::vector<Mpz>& moduli) {
  std::vector<Mpz> expected(moduli.size());
  Mpz g;
  for (std::size_t i = 0; i < moduli.size(); ++i) {
    mpz_set_ui(expected[i].get(), 1);
    for (std::size_t j = 0; j < moduli.size(); ++j) {
      if (j == i) continue;
      mpz_gcd(g.get(), moduli[i].get(), moduli[j].get());
      mpz_lcm(expected[i].get(), expected[i].get(), g.get());
    }
  }
  return expected;
}

struct Mix {
  const char* name;
  std::size_t disjoint;  // moduli of primes used nowhere else
  std::size_t random;    // moduli of two primes drawn at random from the next pool primes
  std::size_t pool;
};

class BatchGcd : public testing::TestWithParam<Mix> {};

TEST_P(BatchGcd, AgreesWithPairwiseGcds) {
  const Mix& mix = GetParam();
  std::vector<Mpz> primes = primes_of("primes-512.txt");
  ASSERT_EQ(primes.size(), 400u);
  std::vector<Mpz> moduli;
  std::size_t used = 0;
  for (; moduli.size() < mix.disjoint; used += 2) moduli.push_back(product(primes[used], primes[used + 1]));
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(used, used + mix.pool - 1);
  std::set<std::pair<std::size_t, std::size_t>> pairs;
  while (pairs.size() < mix.random) {
    std::size_t a = pick(random), b = pick(random);
    if (a != b && pairs.insert(std::minmax(a, b)).second) moduli.push_back(product(primes[a], primes[b]));
  }
  std::shuffle(moduli.begin(), moduli.end(), random);
  std::vector<Mpz> expected = pairwise(moduli);
  std::size_t shared = 0, whole = 0;
  for (std::size_t i = 0; i < moduli.size(); ++i) {
    shared += mpz_cmp_ui(expected[i].get(), 1) != 0;
    whole += mpz_cmp(expected[i].get(), moduli[i].get()) == 0;
  }
  // The mix holds moduli with one prime shared and with both, and sound ones beside them.
  EXPECT_GT(shared, whole);
  EXPECT_GT(whole, 0u);
  if (mix.disjoint > 0) {
    EXPECT_LT(shared, moduli.size());
  }
  for (unsigned jobs : {1u, 3u, 8u}) {
    std::size_t last_done = 0, steps = 0;
    TaskPool pool(jobs);
    std::vector<Mpz> gcds = batch_gcd(pointers(moduli), pool, [&](std::size_t done, std::size_t total) {
      EXPECT_EQ(done, last_done + 1);
      last_done = done;
      steps = total;
    });
    ASSERT_EQ(gcds.size(), moduli.size());
    for (std::size_t i = 0; i < moduli.size(); ++i)
      EXPECT_EQ(mpz_cmp(gcds[i].get(), expected[i].get()), 0) << mix.name << ", " << jobs << " jobs, modulus " << i;
    EXPECT_EQ(last_done, steps);
  }
}

INSTANTIATE_TEST_SUITE_P(Mixes, BatchGcd,
                         testing::Values(Mix{"few shared", 150, 60, 100}, Mix{"one part", 20, 41, 60},
                                         Mix{"many parts", 0, 1100, 400}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::erase(name, ' ');
                           return name;
                         });

TEST(BatchGcdEdges, NoneOrOneModulus) {
  TaskPool pool(4);
  EXPECT_TRUE(batch_gcd({}, pool).empty());
  std::vector<Mpz> primes = primes_of("primes-512.txt");
  std::vector<Mpz> one;
  one.push_back(product(primes[0], primes[1]));
  std::vector<Mpz> gcds = batch_gcd(pointers(one), pool);
  ASSERT_EQ(gcds.size(), 1u);
  EXPECT_EQ(mpz_cmp_ui(gcds[0].get(), 1), 0);
}

// Moduli of two primes each, some primes reused in a known way, and for each the product of
// its primes that another modulus holds too: the answer, made in linear time.
struct Planted {
  std::vector<Mpz> moduli, expected;
};

Planted planted(std::size_t count, unsigned seed) {
  std::mt19937_64 random(seed);
  Mpz next;
  mpz_set_ui(next.get(), 1);
  mpz_mul_2exp(next.get(), next.get(), 80);
  std::vector<Mpz> primes;
  auto fresh = [&] {
    // Rising primes are distinct; a hub prime is reused by many moduli.
    mpz_add_ui(next.get(), next.get(), random() % 4096 + 1);
    mpz_nextprime(next.get(), next.get());
    primes.push_back(next);
    return primes.size() - 1;
  };
  std::vector<std::pair<std::size_t, std::size_t>> made;
  std::set<std::pair<std::size_t, std::size_t>> taken;
  std::size_t hub = fresh();
  while (made.size() < count) {
    std::size_t kind = random() % 100, a, b = fresh();
    if (kind < 90 || made.empty()) a = fresh();
    else if (kind < 96) a = random() % 2 ? made[random() % made.size()].first : made[random() % made.size()].second;
    else if (kind < 98) a = hub;
    else {  // both primes taken from two others
      a = made[random() % made.size()].first;
      b = made[random() % made.size()].second;
    }
    if (a == b || !taken.insert(std::minmax(a, b)).second) continue;
    made.emplace_back(a, b);
  }
  std::vector<std::size_t> uses(primes.size());
  for (auto [a, b] : made) ++uses[a], ++uses[b];
  Planted set;
  for (auto [a, b] : made) {
    set.moduli.push_back(product(primes[a], primes[b]));
    Mpz& shared = set.expected.emplace_back(1);
    for (std::size_t prime : {a, b})
      if (uses[prime] > 1) mpz_mul(shared.get(), shared.get(), primes[prime].get());
  }
  return set;
}

// Holds the calling thread, and the pool's threads made meanwhile, to one processor.
class OneProcessor {
 public:
  OneProcessor() {
    sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &one);
        break;
      }
    sched_setaffinity(0, sizeof one, &one);
  }
  ~OneProcessor() { sched_setaffinity(0, sizeof before_, &before_); }

 private:
  cpu_set_t before_;
};

// Tree shapes from one part to 64, each run free and pinned to one processor, as a build server
// with one CPU runs it: a race shows as a wrong gcd, a signal or a hang.
TEST(BatchGcdStress, PlantedPrimesAtEveryShape) {
  const std::size_t sizes[] = {2, 3, 130, 1024, 1500, 2051, 4100, 8192, 9001};
  std::size_t shapes_with_shared = 0;
  for (std::size_t size : sizes) {
    Planted set = planted(size, static_cast<unsigned>(size));
    for (unsigned jobs : {1u, 2u, 3u, 5u, 8u, 16u})
      for (bool pinned : {false, true}) {
        std::optional<OneProcessor> held;
        if (pinned) held.emplace();
        TaskPool pool(jobs);
        for (int run = 0; run < 2; ++run) {
          std::vector<Mpz> gcds = batch_gcd(pointers(set.moduli), pool);
          ASSERT_EQ(gcds.size(), size);
          std::size_t wrong = 0, first_wrong = size;
          for (std::size_t i = 0; i < size; ++i)
            if (mpz_cmp(gcds[i].get(), set.expected[i].get()) != 0 && wrong++ == 0) first_wrong = i;
          ASSERT_EQ(wrong, 0u) << size << " moduli, " << jobs << " jobs" << (pinned ? ", pinned" : "")
                               << ", first at " << first_wrong;
        }
      }
    for (const Mpz& g : set.expected) shapes_with_shared += mpz_cmp_ui(g.get(), 1) != 0 && size >= 1024;
  }
  // The larger sets reuse primes in all three ways.
  EXPECT_GT(shapes_with_shared, 500u);
}

}  // namespace
}  // namespace qvk::audit
