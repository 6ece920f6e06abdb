// SPDX-License-Identifier: BSD-2-Clause
// Shared primes among many moduli by batch GCD: a product tree, then a descent with cofactors
// (y = (P / v) mod v at each node v, P the product of all), then one gcd per modulus.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "audit/mpz.h"
#include "audit/tasks.h"

namespace qvk::audit {

// Called now and then with the steps done of all; from any thread, one call at a time.
using TreeProgress = std::function<void(std::size_t done, std::size_t total)>;

// Tasks of a lower priority run only where no task of the trees waits: work beside them fills
// the cores that the top of the trees leaves idle.
inline constexpr int side_priority = 0;

// gcd(n_i, product of the other moduli) for each modulus, on the pool's threads. The moduli are
// distinct and above 1. Memory: every level of a tree is freed once the descent has passed it.
// With outside, the product of moduli beyond these (reduced modulo the product of these, or
// not), each gcd is with that product too: a part of a larger set.
std::vector<Mpz> batch_gcd(const std::vector<const Mpz*>& moduli, TaskPool& pool, const TreeProgress& progress = {},
                           const Mpz* outside = nullptr);

}  // namespace qvk::audit
