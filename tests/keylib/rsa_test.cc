// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/err.h>

#include "keylib/rsa.h"
#include "platform/clock.h"

namespace qvk {
namespace {

// Checks the RC4 stream behind RandomStream, the clock seed and the bytes drawn from it, and RSA
// key generation. RC4 is compared with known ciphertexts by keying a stream, drawing bytes and
// XORing them with the plaintext. Generated keys are not compared with fixed values, since they
// differ from run to run; expect_consistent checks instead that their numbers fit together. The
// clock test replaces the time source and must put it back.
std::vector<unsigned char> from_hex(const char* hex) {
  std::vector<unsigned char> out;
  for (; hex[0] && hex[1]; hex += 2) out.push_back(static_cast<unsigned char>(std::strtoul(std::string(hex, 2).c_str(), nullptr, 16)));
  return out;
}

// Keys a new state on every call, so equal keys give equal bytes from the start of the stream.
std::vector<unsigned char> keystream(const std::vector<unsigned char>& key, int count) {
  RandomStream st{};
  random_stream_key(st, key.data(), static_cast<int>(key.size()));
  std::vector<unsigned char> out(static_cast<std::size_t>(count));
  random_stream_bytes(st, out.data(), count);
  return out;
}

// Leaves out the terminating zero, which would otherwise become part of an RC4 key and change the
// whole stream.
std::vector<unsigned char> bytes(const char* s) { return {s, s + std::strlen(s)}; }

struct Rc4Case {
  std::vector<unsigned char> key, plain, cipher;
};

TEST(Rc4, MatchesPublishedVectors) {
  const Rc4Case cases[] = {
      {bytes("Key"), bytes("Plaintext"), from_hex("bbf316e8d940af0ad3")},
      {bytes("Wiki"), bytes("pedia"), from_hex("1021bf0420")},
      {bytes("Secret"), bytes("Attack at dawn"), from_hex("4543cb48deea40ac797757fb1333")},
      // openssl enc -rc4 -K 000102030405060708090a0b0c0d0e0f over 32 zero bytes
      {from_hex("000102030405060708090a0b0c0d0e0f"), std::vector<unsigned char>(32, 0),
       from_hex("e99c40f947e219cc06db97c60edd2a4fd371815ff2b742ee8f9ea5d9f937e302")},
  };
  for (const Rc4Case& c : cases) {
    std::vector<unsigned char> ks = keystream(c.key, static_cast<int>(c.plain.size()));
    // The stream gives key bytes, not ciphertext. For "Key" the first is eb, and eb XOR 50 ("P")
    // is bb, the first expected byte. With the zero plaintext of the last case, the ciphertext is
    // the key stream itself.
    for (std::size_t k = 0; k < ks.size(); ++k) ks[k] ^= c.plain[k];
    EXPECT_EQ(ks, c.cipher);
  }
}

TEST(Rc4, OutputChainsAcrossCalls) {
  RandomStream st{};
  const unsigned char key[] = {1, 2, 3, 4, 5};
  random_stream_key(st, key, 5);
  unsigned char split[16];
  // 5 and 11 bytes from one state must equal 16 drawn at once; a stream that restarted, or dropped
  // bytes between calls, would differ from the sixth byte on.
  random_stream_bytes(st, split, 5);
  random_stream_bytes(st, split + 5, 11);
  std::vector<unsigned char> whole = keystream({1, 2, 3, 4, 5}, 16);
  EXPECT_EQ(std::vector<unsigned char>(split, split + 16), whole);
}

TEST(ClockSeed, ProductOfTheFieldsWrapsAt32Bits) {
  // The expected values are products of each field plus one, so a zero field does not wipe out the
  // rest: 2004 * 2 * 2 * 1 * 1 * 1 * 1 = 8016. The next is 2004 * 6 * 11 * 13 * 31 * 16 * 251 =
  // 214062406272, and taking off 49 * 2^32 leaves 3609008768.
  EXPECT_EQ(clock_seed(2003, 1, 1, 0, 0, 0, 0), 8016u);
  EXPECT_EQ(clock_seed(2003, 5, 10, 12, 30, 15, 250), 3609008768u);
  EXPECT_EQ(clock_seed(2002, 12, 31, 23, 59, 59, 999), 385384448u);
}

// The same moment as the second ClockSeed case, so its seed is known to be 3609008768.
SystemTime fixed_time() { return SystemTime{2003, 5, 10, 12, 30, 15, 250}; }

TEST(ClockRandomBytes, AreTheLowBytesOfTheSeededRuntimeGenerator) {
  clock_set_source(fixed_time);
  unsigned char first[16], second[16];
  clock_random_bytes(first, 16);
  clock_random_bytes(second, 16);
  // Put back before the checks, so that later tests do not run with a stopped clock.
  clock_set_source(nullptr);
  // With the time standing still both calls give the same bytes, which shows that the generator is
  // seeded anew on each call rather than continued.
  EXPECT_EQ(std::vector<unsigned char>(first, first + 16), std::vector<unsigned char>(second, second + 16));
  std::srand(3609008768u);
  for (unsigned char b : first) EXPECT_EQ(b, static_cast<unsigned char>(std::rand() & 0xFF));
}

TEST(RandomStream, DrawsDifferAcrossStirs) {
  // Keyed from the system generator: two stirs giving equal first words is a 2^-32 chance.
  random_stir();
  std::uint32_t a = random_u32();
  random_stir();
  std::uint32_t b = random_u32();
  EXPECT_NE(a, b);
}

TEST(Rsa, SelfTestPasses) { EXPECT_EQ(rsa_alive(), 1); }

// Checks the eight numbers against each other with OpenSSL's arithmetic.
void expect_consistent(const RsaKey& k) {
  // A fatal assertion leaves this function only; the calling test goes on. It comes first because
  // the code below dereferences all eight numbers.
  ASSERT_TRUE(k.n && k.e && k.d && k.p && k.q && k.dmp1 && k.dmq1 && k.iqmp);
  BnCtxPtr ctx(BN_CTX_new());
  BignumPtr t = bn_new(), p1 = bn_new(), q1 = bn_new(), g = bn_new(), lcm = bn_new(), rem = bn_new();
  ASSERT_TRUE(BN_mul(t.get(), k.p.get(), k.q.get(), ctx.get()));
  EXPECT_EQ(BN_cmp(t.get(), k.n.get()), 0) << "n != p*q";
  ASSERT_TRUE(BN_sub(p1.get(), k.p.get(), BN_value_one()));
  ASSERT_TRUE(BN_sub(q1.get(), k.q.get(), BN_value_one()));
  ASSERT_TRUE(BN_gcd(g.get(), p1.get(), q1.get(), ctx.get()));
  ASSERT_TRUE(BN_mul(t.get(), p1.get(), q1.get(), ctx.get()));
  // lcm(a, b) = a * b / gcd(a, b). With p = 7 and q = 13 that is 6 * 12 / 6 = 12. For e = 5 both d
  // = 5 and d = 29, the inverse modulo 72, pass the next check, so either way of choosing d is
  // accepted.
  ASSERT_TRUE(BN_div(lcm.get(), nullptr, t.get(), g.get(), ctx.get()));
  ASSERT_TRUE(BN_mod_mul(t.get(), k.d.get(), k.e.get(), lcm.get(), ctx.get()));
  EXPECT_TRUE(BN_is_one(t.get())) << "d*e != 1 mod lcm(p-1, q-1)";
  ASSERT_TRUE(BN_mod(rem.get(), k.d.get(), p1.get(), ctx.get()));
  EXPECT_EQ(BN_cmp(rem.get(), k.dmp1.get()), 0) << "dmp1";
  ASSERT_TRUE(BN_mod(rem.get(), k.d.get(), q1.get(), ctx.get()));
  EXPECT_EQ(BN_cmp(rem.get(), k.dmq1.get()), 0) << "dmq1";
  // With p = 7 and q = 13, iqmp is 6, since 6 * 13 = 78 = 11 * 7 + 1.
  ASSERT_TRUE(BN_mod_mul(t.get(), k.iqmp.get(), k.q.get(), k.p.get(), ctx.get()));
  EXPECT_TRUE(BN_is_one(t.get())) << "iqmp is not q^-1 mod p";
}

TEST(Rsa, GeneratesConsistent1024BitKeyWithExponent35) {
  RsaKey priv, pub;
  ASSERT_EQ(rsa_generate_key(priv, pub, 1024), 1);
  EXPECT_EQ(BN_num_bits(priv.n.get()), 1024);
  EXPECT_TRUE(BN_is_word(priv.e.get(), 35));
  expect_consistent(priv);

  ASSERT_TRUE(pub.n && pub.e);
  EXPECT_EQ(BN_cmp(pub.n.get(), priv.n.get()), 0);
  EXPECT_EQ(BN_cmp(pub.e.get(), priv.e.get()), 0);
  // Compares the pointers, not the values. Each record frees its own numbers, so a shared one
  // would be freed twice.
  EXPECT_NE(pub.n.get(), priv.n.get()) << "the public record must own its own copy";
  EXPECT_NE(pub.e.get(), priv.e.get());
  EXPECT_FALSE(pub.d || pub.p || pub.q || pub.dmp1 || pub.dmq1 || pub.iqmp);
}

// The progress callback is OpenSSL's generation callback: called while the key is made, many
// times for a larger key (a call for each candidate tried), and the key is as sound.
TEST(Rsa, ProgressIsToldWhileTheKeyIsMade) {
  // Static so that the lambda can count without capturing anything. It outlives each round of the
  // loop and is therefore reset for each size.
  static int calls;
  for (unsigned bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    calls = 0;
    RsaKey priv, pub;
    ASSERT_EQ(rsa_generate_key(priv, pub, bits, [] { ++calls; }), 1);
    EXPECT_GT(calls, 10);
    EXPECT_EQ(BN_num_bits(priv.n.get()), static_cast<int>(bits));
    expect_consistent(priv);
  }
}

TEST(Rsa, RefusedSizeLeavesBothRecordsEmpty) {
  RsaKey priv, pub;
  // Both records start with a number in them, so the check below proves that a refusal clears them
  // and does not merely leave them alone.
  priv.n = bn_new();
  pub.n = bn_new();
  EXPECT_EQ(rsa_generate_key(priv, pub, 32), 0);
  EXPECT_FALSE(priv.n || pub.n);
  // ERR_peek_error shows the oldest entry without removing it. A leftover one could later be taken
  // for the cause of an unrelated failure.
  EXPECT_EQ(ERR_peek_error(), 0u) << "a refused size leaves errors behind";
}

}  // namespace
}  // namespace qvk
