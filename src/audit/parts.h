// SPDX-License-Identifier: BSD-2-Clause
// Batch GCD of a set whose trees do not fit in memory: the set is cut into parts, each with
// its own tree; every part meets every other through the product of the other, reduced modulo
// its own, so that the gcds are those of one tree over the whole set.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "audit/batch_gcd.h"
#include "audit/mpz.h"
#include "audit/tasks.h"

namespace qvk::audit {

// The least bound on the audit's memory: the program and the trees of a part of a few keys.
inline constexpr std::size_t least_memory = std::size_t{32} << 20;

// What the machine has free now (MemAvailable) less a margin for the rest of it; 0 where unknown.
std::size_t free_memory();
// The process's resident size now.
std::size_t resident_memory();

// The parts for trees that fit in room bytes besides what is resident: 1 for one tree, none
// where even parts of a few moduli do not fit.
std::optional<std::size_t> parts_for(const std::vector<const Mpz*>& moduli, std::size_t room, unsigned threads);
// The least room that parts_for takes for these moduli.
std::size_t least_room(const std::vector<const Mpz*>& moduli, unsigned threads);

// As batch_gcd, the set cut into parts of consecutive moduli (1: batch_gcd itself).
std::vector<Mpz> batch_gcd_parts(const std::vector<const Mpz*>& moduli, std::size_t parts, TaskPool& pool,
                                 const TreeProgress& progress = {});

// The bound cannot be kept even with the smallest parts: least is what the audit would need.
struct MemoryTooSmall {
  std::size_t least;
};

// As batch_gcd, in as many parts as keep the process's resident size within bound bytes (0:
// one tree, unbounded); throws MemoryTooSmall where none do.
std::vector<Mpz> bounded_batch_gcd(const std::vector<const Mpz*>& moduli, std::size_t bound, TaskPool& pool,
                                   const TreeProgress& progress = {}, std::size_t* parts_used = nullptr);

}  // namespace qvk::audit
