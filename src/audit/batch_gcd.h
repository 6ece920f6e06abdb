// SPDX-License-Identifier: BSD-2-Clause
// Shared primes among many moduli by batch GCD: a product tree, then a descent with cofactors
// (y = (P / v) mod v at each node v, P the product of all), then one gcd per modulus.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "audit/mpz.h"

namespace qvk::audit {

// Called now and then with the steps done of all; from any thread, one call at a time.
using TreeProgress = std::function<void(std::size_t done, std::size_t total)>;

// gcd(n_i, product of the other moduli) for each modulus, on jobs threads. The moduli are
// distinct and above 1. Memory: every level of a tree is freed once the descent has passed it.
std::vector<Mpz> batch_gcd(const std::vector<Mpz>& moduli, unsigned jobs, const TreeProgress& progress = {});

// Runs work(0) ... work(count - 1) on up to jobs threads, each index once.
void parallel_for(std::size_t count, unsigned jobs, const std::function<void(std::size_t)>& work);

}  // namespace qvk::audit
