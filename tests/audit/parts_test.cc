// SPDX-License-Identifier: BSD-2-Clause
// Batch GCD in parts against the gcd of each modulus with the plain product of all others.
#include "audit/parts.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "audit/checks.h"
#include "audit/primes.h"
#include "audit/spill.h"

namespace qvk::audit {
namespace {

using test::primes_of;
using test::product;

// gcd(n_i, P / n_i), P the product of all: no tree.
std::vector<Mpz> with_product_of_others(const std::vector<const Mpz*>& moduli) {
  Mpz all(1), others;
  for (const Mpz* n : moduli) mpz_mul(all.get(), all.get(), n->get());
  std::vector<Mpz> expected(moduli.size());
  for (std::size_t i = 0; i < moduli.size(); ++i) {
    mpz_divexact(others.get(), all.get(), moduli[i]->get());
    mpz_gcd(expected[i].get(), others.get(), moduli[i]->get());
  }
  return expected;
}

// Moduli of openssl's primes, some sharing one or both across the whole set, a square, cubes
// beside their prime's other moduli, small factors, and the small primes' product at the end
// as the audit gives it.
std::vector<Mpz> mixed_moduli() {
  std::vector<Mpz> primes = primes_of("primes-512.txt");
  std::vector<Mpz> moduli;
  for (std::size_t i = 0; i + 1 < 240; i += 2) moduli.push_back(product(primes[i], primes[i + 1]));
  std::mt19937 random(35);
  std::uniform_int_distribution<std::size_t> pick(240, 399);
  for (std::size_t k = 0; k < 60; ++k) {
    std::size_t a = pick(random), b = pick(random);
    if (a != b) moduli.push_back(product(primes[a], primes[b]));
  }
  moduli.push_back(product(primes[0], primes[0]));                    // shares with its sound key
  moduli.push_back(product(primes[399], product(primes[399], primes[398])));
  moduli.push_back(product(primes[239], Mpz(3)));                     // small factor, shared prime
  moduli.push_back(product(primes[236], Mpz(257)));
  std::shuffle(moduli.begin(), moduli.end(), random);
  // Equal moduli never enter the trees: the audit joins them first.
  std::sort(moduli.begin(), moduli.end(), [](const Mpz& a, const Mpz& b) { return mpz_cmp(a.get(), b.get()) < 0; });
  moduli.erase(std::unique(moduli.begin(), moduli.end(),
                           [](const Mpz& a, const Mpz& b) { return mpz_cmp(a.get(), b.get()) == 0; }),
               moduli.end());
  std::shuffle(moduli.begin(), moduli.end(), random);
  return moduli;
}

TEST(BatchGcdParts, SameGcdsAsOneTreeForAnyCut) {
  std::vector<Mpz> moduli = mixed_moduli();
  std::vector<const Mpz*> in;
  for (const Mpz& n : moduli) in.push_back(&n);
  in.push_back(&small_primes_product());
  std::vector<Mpz> expected = with_product_of_others(in);
  std::size_t shared = 0;
  for (const Mpz& g : expected) shared += mpz_cmp_ui(g.get(), 1) != 0;
  ASSERT_GT(shared, 20u);
  ASSERT_LT(shared, in.size() / 2);
  for (unsigned jobs : {1u, 4u})
    for (std::size_t parts : {1u, 2u, 3u, 7u, 16u, 400u}) {
      TaskPool pool(jobs);
      std::size_t last = 0, total = 0;
      std::vector<Mpz> gcds = batch_gcd_parts(in, parts, pool, [&](std::size_t done, std::size_t of) {
        EXPECT_GE(done, last);
        last = done, total = of;
      });
      ASSERT_EQ(gcds.size(), in.size());
      for (std::size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(mpz_cmp(gcds[i].get(), expected[i].get()), 0) << parts << " parts, " << jobs << " jobs, modulus " << i;
      EXPECT_EQ(last, total);
    }
}

TEST(BatchGcdParts, FewModuliInManyParts) {
  std::vector<Mpz> primes = primes_of("primes-512.txt");
  std::vector<Mpz> moduli{product(primes[0], primes[1]), product(primes[1], primes[2]), product(primes[3], primes[4])};
  std::vector<const Mpz*> in;
  for (const Mpz& n : moduli) in.push_back(&n);
  TaskPool pool(2);
  for (std::size_t count = 0; count <= 3; ++count) {
    std::vector<const Mpz*> some(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(count));
    std::vector<Mpz> expected = with_product_of_others(some);
    std::vector<Mpz> gcds = batch_gcd_parts(some, 5, pool);
    ASSERT_EQ(gcds.size(), count);
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(mpz_cmp(gcds[i].get(), expected[i].get()), 0) << count << ", " << i;
  }
}

// The plan follows the room: one tree where it fits, more parts for less, none below the least.
TEST(BatchGcdParts, PartsFollowTheRoom) {
  std::vector<Mpz> primes = primes_of("primes-512.txt");
  std::vector<Mpz> moduli;
  for (std::size_t k = 0; k < 20000; ++k) moduli.push_back(product(primes[k % 400], primes[(k / 400 + k + 1) % 400]));
  std::vector<const Mpz*> in;
  for (const Mpz& n : moduli) in.push_back(&n);
  const std::size_t bytes = 20000 * 128, mib = 1 << 20;
  EXPECT_EQ(parts_for(in, std::size_t{1} << 40, 8), 1u);
  std::size_t least = least_room(in, 8);
  std::optional<std::size_t> some = parts_for(in, least + 40 * mib, 8), more = parts_for(in, least + 10 * mib, 8);
  ASSERT_TRUE(some && more);
  EXPECT_GT(*some, 1u);
  EXPECT_GT(*more, *some);
  // The products and cofactors wait on disk: twice the set needs not much more than the set.
  std::vector<const Mpz*> twice = in;
  twice.insert(twice.end(), in.begin(), in.end());
  EXPECT_LT(least_room(twice, 8), least + bytes / 2);
  EXPECT_TRUE(parts_for(in, least, 8).has_value());
  EXPECT_FALSE(parts_for(in, least - 1, 8).has_value());
  TaskPool pool(2);
  try {
    bounded_batch_gcd(in, 1, pool);
    ADD_FAILURE() << "a bound of one byte was taken";
  } catch (const MemoryTooSmall& too_small) {
    EXPECT_GT(too_small.least, least_room(in, 2));  // and what is resident
  }
}

// TMPDIR for the length of a test.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const std::string& folder) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TemporaryFolder() {
    if (old_) setenv("TMPDIR", old_->c_str(), 1);
    else unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

// Files limited to a few KiB: a write past that fails with EFBIG, as on a full disk.
class SmallFiles {
 public:
  SmallFiles() {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_signal_ = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_;
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~SmallFiles() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  sighandler_t old_signal_;
};

TEST(SpillFile, KeepsEachNumberInItsSlot) {
  std::vector<Mpz> primes = primes_of("primes-512.txt");
  Mpz big = product(product(primes[0], primes[1]), product(primes[2], primes[3]));
  SpillFile file({mpz_size(big.get()), mpz_size(primes[4].get()), 1, 0});
  file.write(1, primes[4]);
  file.write(0, big);
  file.write(2, Mpz(7));
  file.write(3, Mpz(0));
  EXPECT_EQ(mpz_cmp(file.read(0).get(), big.get()), 0);
  EXPECT_EQ(mpz_cmp(file.read(1).get(), primes[4].get()), 0);
  EXPECT_EQ(mpz_cmp_ui(file.read(2).get(), 7), 0);
  EXPECT_EQ(mpz_sgn(file.read(3).get()), 0);
  file.write(0, Mpz(5));  // a smaller number over a larger one
  EXPECT_EQ(mpz_cmp_ui(file.read(0).get(), 5), 0);
  EXPECT_EQ(mpz_cmp(file.read(1).get(), primes[4].get()), 0);
  // Nothing is left in the folder.
  std::filesystem::path folder = std::filesystem::temp_directory_path() / ("qvk-spill-" + std::to_string(getpid()));
  std::filesystem::create_directory(folder);
  {
    SpillFile named({1}, folder.string());
    named.write(0, Mpz(3));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  }
  std::filesystem::remove_all(folder);
}

// A failed write or read never gives gcds: the audit stops with the folder and the reason.
TEST(SpillFile, FailuresStopTheGcds) {
  std::vector<Mpz> moduli = mixed_moduli();
  std::vector<const Mpz*> in;
  for (const Mpz& n : moduli) in.push_back(&n);
  TaskPool pool(4);
  {
    TemporaryFolder missing("/nonexistent-qvk-folder");
    try {
      batch_gcd_parts(in, 3, pool);
      ADD_FAILURE() << "no file, yet gcds";
    } catch (const SpillFailed& failed) {
      EXPECT_EQ(failed.folder, "/nonexistent-qvk-folder");
      EXPECT_EQ(failed.error, ENOENT);
    }
    EXPECT_EQ(batch_gcd_parts(in, 1, pool).size(), in.size());  // one tree needs no file
  }
  {
    SmallFiles small;
    try {
      batch_gcd_parts(in, 3, pool);
      ADD_FAILURE() << "the products did not fit, yet gcds";
    } catch (const SpillFailed& failed) {
      EXPECT_EQ(failed.error, EFBIG) << std::strerror(failed.error);
    }
  }
  // A slot never written reads as the end of the file.
  SpillFile file({4, 4});
  file.write(0, Mpz(9));
  try {
    file.read(1);
    ADD_FAILURE() << "read past the end";
  } catch (const SpillFailed& failed) {
    EXPECT_EQ(failed.error, EIO);
  }
}

}  // namespace
}  // namespace qvk::audit
