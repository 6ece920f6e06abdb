// SPDX-License-Identifier: BSD-2-Clause
// SipHash-2-4 (Aumasson and Bernstein, 2012) under a key drawn once per run: numbers from outside
// cannot be chosen to fall into one bucket.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audit/mpz.h"

namespace qvk::audit {

std::uint64_t siphash24(const unsigned char key[16], const void* data, std::size_t size);
// The hash of n's magnitude under this run's key.
std::uint64_t keyed_hash(const Mpz& n);
// A number of this run's key, for orders that a file should not be able to foresee.
std::uint64_t run_seed();

}  // namespace qvk::audit
