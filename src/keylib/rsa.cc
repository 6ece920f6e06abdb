// SPDX-License-Identifier: BSD-2-Clause
#include "keylib/rsa.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdlib>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/xmalloc.h"

namespace qvk {
namespace {

// Generates RSA keys through OpenSSL's default context and supplies the program's random numbers.
// A new key's numbers are read out one by one into RsaKey records, the private ones moved to
// secure memory where it has room, and the records are handed over only when complete. Separately,
// random_u32 draws from an RC4 stream that random_stir keys from OpenSSL's generator. That stream
// is one object shared by the whole process without a lock, so calls touching it must not overlap.
RandomStream* stream = nullptr;

// OpenSSL's generation callback: tells the caller's progress, and never stops the work.
int tell_progress(EVP_PKEY_CTX* ctx) {
  if (auto* progress = static_cast<const KeygenProgress*>(EVP_PKEY_CTX_get_app_data(ctx))) (*progress)();
  return 1;
}

PkeyPtr try_generate(unsigned bits, unsigned exponent, const KeygenProgress& progress) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  BignumPtr e = bn_new();
  // Every early return frees what was made so far, through the owning pointers.
  if (!ctx || !e || !BN_set_word(e.get(), exponent)) return nullptr;
  if (EVP_PKEY_keygen_init(ctx.get()) <= 0) return nullptr;
  if (progress != nullptr) {
    // OpenSSL keeps only this address. It refers to generate's own parameter, which outlives the
    // whole generation.
    EVP_PKEY_CTX_set_app_data(ctx.get(), const_cast<KeygenProgress*>(&progress));
    EVP_PKEY_CTX_set_cb(ctx.get(), tell_progress);
  }
  if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) <= 0) return nullptr;
  if (EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &key) <= 0) return nullptr;
  return PkeyPtr(key);
}

// Generates a key through EVP; null when OpenSSL refuses, with its error queue left empty
// so that no stale error reaches a later call.
PkeyPtr generate(unsigned bits, unsigned exponent, KeygenProgress progress = nullptr) {
  PkeyPtr key = try_generate(bits, exponent, progress);
  // This empties the queue completely, including errors that were there before the call.
  if (!key) ERR_clear_error();
  return key;
}

BignumPtr number(const EVP_PKEY* key, const char* name) {
  // A null start value makes OpenSSL allocate the number, which the returned pointer then owns.
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) <= 0) return nullptr;
  return BignumPtr(value);
}

// A private number moves to secure memory; the copy OpenSSL handed out is wiped as it goes.
BignumPtr private_number(const EVP_PKEY* key, const char* name) {
  BignumPtr handed = number(key, name);
  if (!handed) return nullptr;
  BignumPtr kept = bn_private_new(BN_num_bits(handed.get()));
  if (!kept || BN_copy(kept.get(), handed.get()) == nullptr) return nullptr;
  return kept;
}

}  // namespace

void rsa_clear(RsaKey& key) { key = RsaKey{}; }

BignumPtr bn_private_new(int bits) {
  // Room beyond what is asked, so that what BN_bin2bn, BN_copy and BN_mod write there needs
  // no allocation more.
  BignumPtr value = bn_secure_new();
  ERR_set_mark();
  // Setting a high bit forces the allocation: for 2048 bits, bit 2112 is set. BN_zero later clears
  // the value but keeps the room.
  bool room = value && BN_set_bit(value.get(), bits + 64) == 1;
  ERR_pop_to_mark();
  // A full secure heap is an expected case, hence the dropped errors and the ordinary number in
  // its place.
  if (!room) value = bn_new();
  if (value) BN_zero(value.get());
  return value;
}

std::uint32_t clock_seed(int year, int month, int day, int hour, int minute, int second, int milliseconds) {
  // Adding 1 keeps a zero field, such as midnight's hour, from making the product zero. Midnight
  // on 1 January 2000 gives 2 * 2 * 2001 = 8004; larger products wrap at 32 bits.
  auto f = [](int v) { return static_cast<std::uint32_t>(v) + 1u; };
  return f(milliseconds) * f(second) * f(minute) * f(hour) * f(day) * f(month) * f(year);
}

void clock_random_bytes(unsigned char* buffer, int count) {
  SystemTime t = system_time_utc();
  // This restarts the C runtime's shared generator, so any other std::rand sequence in the process
  // is disturbed.
  std::srand(clock_seed(t.year, t.month, t.day, t.hour, t.minute, t.second, t.milliseconds));
  for (int k = 0; k < count; ++k) buffer[k] = static_cast<unsigned char>(std::rand() & 0xFF);
}

void seed_random_pool() {
  unsigned char bytes[64];
  clock_random_bytes(bytes, sizeof bytes);
  // The bytes are mixed into the pool and do not replace what it holds.
  RAND_seed(bytes, sizeof bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
}

int rsa_alive() {
  seed_random_pool();
  // The trial key is discarded at once; only whether it could be made counts.
  return generate(rsa_self_test_bits, 3) ? 1 : 0;
}

int rsa_generate_key(RsaKey& private_key, RsaKey& public_key, unsigned bits, KeygenProgress progress) {
  seed_random_pool();
  PkeyPtr key = generate(bits, rsa_generate_exponent, progress);
  // Numbers gather in a local record, so a failure halfway frees them and no half-filled key
  // reaches the caller.
  RsaKey full;
  if (key) {
    full.n = number(key.get(), OSSL_PKEY_PARAM_RSA_N);
    full.e = number(key.get(), OSSL_PKEY_PARAM_RSA_E);
    full.d = private_number(key.get(), OSSL_PKEY_PARAM_RSA_D);
    full.p = private_number(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
    full.q = private_number(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
    full.dmp1 = private_number(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1);
    full.dmq1 = private_number(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2);
    full.iqmp = private_number(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  }
  // The public record gets its own copies, so either record can be cleared without touching the
  // other.
  BignumPtr pub_n(full.n ? BN_dup(full.n.get()) : nullptr);
  BignumPtr pub_e(full.e ? BN_dup(full.e.get()) : nullptr);
  bool complete = full.n && full.e && full.d && full.p && full.q && full.dmp1 && full.dmq1 && full.iqmp &&
                  pub_n && pub_e;
  if (!complete) {
    rsa_clear(private_key);
    rsa_clear(public_key);
    return 0;
  }
  public_key = RsaKey{};
  public_key.n = std::move(pub_n);
  public_key.e = std::move(pub_e);
  private_key = std::move(full);
  return 1;
}

void random_stream_key(RandomStream& st, const unsigned char* key, int length) {
  for (std::uint32_t i = 0; i < 256; ++i) st.s[i] = i;
  std::uint32_t j = 0;
  for (std::uint32_t i = 0; i < 256; ++i) {
    // The key repeats over the 256 steps: with 32 bytes, step 32 uses key[0] again. A length of 0
    // would divide by zero.
    j = (j + st.s[i] + key[i % static_cast<std::uint32_t>(length)]) % 256;
    std::swap(st.s[i], st.s[j]);
  }
  st.i = 0;
  st.j = 0;
}

void random_stream_bytes(RandomStream& st, unsigned char* output, int count) {
  for (int k = 0; k < count; ++k) {
    // Positions persist in the state, so two calls for 2 bytes give the same output as one for 4.
    st.i = (st.i + 1) % 256;
    st.j = (st.j + st.s[st.i]) % 256;
    std::swap(st.s[st.i], st.s[st.j]);
    output[k] = static_cast<unsigned char>(st.s[(st.s[st.i] + st.s[st.j]) % 256]);
  }
}

void random_stir() {
  // Allocated once and kept; later calls only key it anew.
  if (stream == nullptr) stream = static_cast<RandomStream*>(xmalloc(sizeof(RandomStream)));
  // Keyed from the cryptographic generator: clock bytes would be guessable from a
  // file's time, and the stream makes the check bytes of the identity file.
  unsigned char key[32];
  if (RAND_bytes(key, sizeof key) != 1) log_fatal("random_stir: no random bytes from the system");
  random_stream_key(*stream, key, sizeof key);
  OPENSSL_cleanse(key, sizeof key);
}

std::uint32_t random_u32() {
  if (stream == nullptr) random_stir();
  unsigned char b[4];
  random_stream_bytes(*stream, b, 4);
  // The first byte is the lowest whatever the machine's byte order: 01 02 03 04 gives 0x04030201.
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace qvk
