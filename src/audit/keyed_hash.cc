// SPDX-License-Identifier: BSD-2-Clause
#include "audit/keyed_hash.h"

#include <sys/random.h>
#include <time.h>

#include <bit>
#include <cstring>

namespace qvk::audit {
namespace {

std::uint64_t load_le(const unsigned char* p, std::size_t size = 8) {
  std::uint64_t v = 0;
  for (std::size_t i = size; i-- > 0;) v = v << 8 | p[i];
  return v;
}

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
    v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round(), round();
    v0 ^= m;
  }
};

// Drawn once. Where the system gives no random bytes, the clock and the layout of this run
// still make a key that a file written beforehand cannot know.
const unsigned char* run_key() {
  static const auto key = [] {
    struct {
      unsigned char bytes[16];
    } k{};
    if (getrandom(k.bytes, sizeof k.bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof k.bytes)) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      std::uint64_t a = static_cast<std::uint64_t>(now.tv_nsec) ^ reinterpret_cast<std::uintptr_t>(&now);
      std::uint64_t b = static_cast<std::uint64_t>(now.tv_sec) ^ reinterpret_cast<std::uintptr_t>(&load_le);
      std::memcpy(k.bytes, &a, 8);
      std::memcpy(k.bytes + 8, &b, 8);
    }
    return k;
  }();
  return key.bytes;
}

}  // namespace

std::uint64_t run_seed() { return load_le(run_key()) ^ std::rotl(load_le(run_key() + 8), 1); }

std::uint64_t siphash24(const unsigned char key[16], const void* data, std::size_t size) {
  const std::uint64_t k0 = load_le(key), k1 = load_le(key + 8);
  State s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull, k1 ^ 0x7465646279746573ull};
  const auto* in = static_cast<const unsigned char*>(data);
  std::size_t whole = size - size % 8;
  for (std::size_t at = 0; at < whole; at += 8) s.absorb(load_le(in + at));
  s.absorb(static_cast<std::uint64_t>(size & 0xff) << 56 | load_le(in + whole, size % 8));
  s.v2 ^= 0xff;
  s.round(), s.round(), s.round(), s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t keyed_hash(const Mpz& n) {
  return siphash24(run_key(), mpz_limbs_read(n.get()), mpz_size(n.get()) * sizeof(mp_limb_t));
}

}  // namespace qvk::audit

