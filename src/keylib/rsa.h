// SPDX-License-Identifier: BSD-2-Clause
// RSA key records and the tool's randomness.
#pragma once

#include <cstdint>

#include "keylib/ossl.h"

namespace qvk {

// A private record holds all eight numbers, a public record n and e only.
// Each number belongs to the record and is wiped when released.
struct RsaKey {
  BignumPtr n, e, d, p, q, dmp1, dmq1, iqmp;
};

// Releases every number, leaving an empty record.
void rsa_clear(RsaKey& key);

// A number for a private value of up to bits bits, zero, its room taken at once: in the
// secure heap while that has room, else in ordinary memory (wiped on release all the same),
// so that a full secure heap fails nothing. Null only when memory is exhausted.
BignumPtr bn_private_new(int bits);

int rsa_alive();

// Called now and then while a key is made (each candidate prime tried, each test round), on
// the generating thread.
using KeygenProgress = void (*)();

// Fills both records from one new key with public exponent 35. On failure both
// records are left empty and the result is 0.
int rsa_generate_key(RsaKey& private_key, RsaKey& public_key, unsigned bits, KeygenProgress progress = nullptr);

inline constexpr unsigned rsa_self_test_bits = 512;  // the smallest OpenSSL 3 accepts
inline constexpr unsigned rsa_generate_exponent = 35;

// Seeding of OpenSSL's pool from the clock-seeded runtime generator.
std::uint32_t clock_seed(int year, int month, int day, int hour, int minute, int second, int milliseconds);
void clock_random_bytes(unsigned char* buffer, int count);
void seed_random_pool();

// RC4, exactly.
struct RandomStream {
  std::uint32_t s[256];
  std::uint32_t i;
  std::uint32_t j;
};
void random_stream_key(RandomStream& state, const unsigned char* key, int length);
void random_stream_bytes(RandomStream& state, unsigned char* output, int count);

void random_stir();
std::uint32_t random_u32();

}  // namespace qvk
