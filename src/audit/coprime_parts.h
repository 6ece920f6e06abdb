// SPDX-License-Identifier: BSD-2-Clause
// The shared parts of many moduli (each modulus's gcd with the others) taken apart into numbers
// that are pairwise coprime, so that the moduli that share a prime are found by sorting, in time
// that grows with the moduli and their primes, not with their pairs.
#pragma once

#include <cstddef>
#include <vector>

#include "audit/mpz.h"
#include "audit/tasks.h"

namespace qvk::audit {

// For each value (above 1; values may repeat), the indexes of its parts, ascending: the parts
// of all values are pairwise coprime and each is above 1, so two values share a prime exactly
// when they share a part. seed orders the trees of the splitting step. whole_hint, where given,
// marks values that lie whole in the product of the others (a modulus both of whose primes are
// shared), which the first round then splits without a batch GCD.
std::vector<std::vector<std::size_t>> coprime_parts(const std::vector<const Mpz*>& values, TaskPool& pool,
                                                    unsigned long seed = 1, const std::vector<char>& whole_hint = {});

// For each query (an index into values), a proper divisor of it from the gcd of it with the
// smallest subtree beside its path, in a tree of all values shuffled by seed, that holds any of
// its primes; 0 where that gcd is the query whole, or none holds any.
std::vector<Mpz> divisors_beside(const std::vector<const Mpz*>& values, const std::vector<std::size_t>& queries,
                                 TaskPool& pool, unsigned long seed);

}  // namespace qvk::audit
