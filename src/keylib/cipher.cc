// SPDX-License-Identifier: BSD-2-Clause
#include "keylib/cipher.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "keylib/ossl.h"
#include "platform/log.h"

namespace qvk {
namespace {

// Encrypts and decrypts whole 8-byte blocks with triple DES or Blowfish in CBC mode, or copies
// them unchanged, and computes MD5 and SHA-256 digests. A CipherState must first be keyed, from
// raw bytes or from a passphrase's MD5; both directions then pass through run, which checks the
// length and picks the cipher. Key and chaining values live in the state, so consecutive calls
// continue one stream, while OpenSSL contexts last for one call. The fetched algorithms sit in two
// objects built on first use and shared by all callers.
const char16_t* const names[cipher_count] = {u"none", u"idea", u"des", u"3des", u"tss", u"rc4", u"blowfish"};

struct ProviderUnload {
  void operator()(OSSL_PROVIDER* provider) const { OSSL_PROVIDER_unload(provider); }
};
using ProviderPtr = std::unique_ptr<OSSL_PROVIDER, ProviderUnload>;

// Our own context keeps the providers we load away from every other user of OpenSSL in
// the process. What cannot be had is told by a null handle; the errors OpenSSL queues for it
// are dropped, so that no later caller finds them.
struct Library {
  LibCtxPtr context;
  ProviderPtr default_provider;
  MdPtr md5;
  MdPtr sha256;
  // Single DES is in the legacy provider only; triple DES with its keys alike is single DES,
  // and the default provider has it, so that 3DES files need no legacy module. Of its forms
  // the two-key one (K1 K2 K1) costs one key schedule less.
  CipherPtr des_ede_cbc;

  Library() : context(OSSL_LIB_CTX_new()) {
    if (!context) return;  // a null context would mean the global one
    ERR_set_mark();
    default_provider.reset(OSSL_PROVIDER_load(context.get(), "default"));
    md5.reset(EVP_MD_fetch(context.get(), "MD5", nullptr));
    sha256.reset(EVP_MD_fetch(context.get(), "SHA2-256", nullptr));
    des_ede_cbc.reset(EVP_CIPHER_fetch(context.get(), "DES-EDE-CBC", nullptr));
    ERR_pop_to_mark();
  }
};

const Library& library() {
  // Built once, even with several threads calling; a failed load is remembered and not tried
  // again.
  static const Library instance;
  return instance;
}

// Blowfish lives in the legacy provider, loaded on the first use of a Blowfish file: no
// other command pays for the module.
struct Legacy {
  ProviderPtr provider;
  CipherPtr bf_cbc;

  Legacy() {
    OSSL_LIB_CTX* context = library().context.get();
    if (context == nullptr) return;
    ERR_set_mark();
    provider.reset(OSSL_PROVIDER_load(context, "legacy"));
    bf_cbc.reset(EVP_CIPHER_fetch(context, "BF-CBC", nullptr));
    ERR_pop_to_mark();
  }
};

const Legacy& legacy() {
  static const Legacy instance;
  return instance;
}

const EVP_CIPHER* des_ede_cbc() {
  const EVP_CIPHER* cipher = library().des_ede_cbc.get();
  if (cipher == nullptr) log_fatal("cipher: OpenSSL offers no DES-EDE-CBC");
  return cipher;
}

const EVP_CIPHER* bf_cbc() {
  const EVP_CIPHER* cipher = legacy().bf_cbc.get();
  if (cipher == nullptr) log_fatal("cipher: OpenSSL offers no BF-CBC (legacy provider missing?)");
  return cipher;
}

// Whether OpenSSL gives what the cipher needs; errno ENOSYS when it does not.
bool available(int number, bool from_passphrase) {
  if (number != cipher_3des && number != cipher_blowfish) return true;
  bool ok = (!from_passphrase || library().md5 != nullptr) &&
            (number != cipher_3des || library().des_ede_cbc != nullptr) &&
            (number != cipher_blowfish || legacy().bf_cbc != nullptr);
  if (!ok) errno = ENOSYS;
  return ok;
}

CipherCtxPtr new_context() {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) log_fatal("cipher: out of memory");
  return ctx;
}

// These two values go straight to EVP_CipherInit_ex2 as its direction argument.
constexpr int encrypt = 1;
constexpr int decrypt = 0;

// One plain single-DES CBC pass from iv, which is left as it was: EDE under one key twice over.
void des_pass(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int direction,
              unsigned char* dest, const unsigned char* src, int length) {
  unsigned char doubled[16];
  std::memcpy(doubled, key, 8);
  std::memcpy(doubled + 8, key, 8);
  int written = 0;
  bool ok = EVP_CipherInit_ex2(ctx, des_ede_cbc(), doubled, iv, direction, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, dest, &written, src, length) == 1 &&
            written == length;
  OPENSSL_cleanse(doubled, sizeof doubled);
  if (!ok) log_fatal("cipher: OpenSSL failed a DES-CBC pass");
}

// Needs at least 8 bytes; run ensures that by skipping empty input and refusing partial blocks.
void copy_last_block(unsigned char* iv, const unsigned char* data, int length) { std::memcpy(iv, data + length - 8, 8); }

// Three complete CBC passes, not one CBC over a triple-DES block. The first pass's last output
// block is its own next chaining value and, being the second pass's last input, that pass's next
// one too. One stored iv2 therefore serves both, and it has to be saved before the second pass
// overwrites dest.
void des3_encrypt(Des3State& st, unsigned char* dest, const unsigned char* src, int length) {
  CipherCtxPtr ctx = new_context();
  unsigned char iv1[8];
  std::memcpy(iv1, st.iv2, 8);
  des_pass(ctx.get(), st.k1, iv1, encrypt, dest, src, length);
  copy_last_block(iv1, dest, length);
  des_pass(ctx.get(), st.k2, st.iv2, decrypt, dest, dest, length);
  std::memcpy(st.iv2, iv1, 8);
  des_pass(ctx.get(), st.k3, st.iv3, encrypt, dest, dest, length);
  copy_last_block(st.iv3, dest, length);
  OPENSSL_cleanse(iv1, sizeof iv1);
}

void des3_decrypt(Des3State& st, unsigned char* dest, const unsigned char* src, int length) {
  CipherCtxPtr ctx = new_context();
  unsigned char iv1[8];
  unsigned char last_src[8];
  // The k1 pass runs last but needs the old iv2, which the k2 pass's result replaces before then.
  std::memcpy(iv1, st.iv2, 8);
  copy_last_block(last_src, src, length);  // before an in-place pass overwrites it
  des_pass(ctx.get(), st.k3, st.iv3, decrypt, dest, src, length);
  std::memcpy(st.iv3, last_src, 8);
  des_pass(ctx.get(), st.k2, st.iv2, encrypt, dest, dest, length);
  copy_last_block(st.iv2, dest, length);
  des_pass(ctx.get(), st.k1, iv1, decrypt, dest, dest, length);
  OPENSSL_cleanse(iv1, sizeof iv1);
}

// Blowfish-CBC takes each block as two big-endian halves; the file format's
// words are little-endian, hence the swap on both sides.
void swap_words(unsigned char* dest, const unsigned char* src, int length) {
  for (int i = 0; i < length; i += 4) {
    // All four bytes are read before any is written, so dest may be src: 01 02 03 04 becomes 04 03
    // 02 01.
    unsigned char a = src[i], b = src[i + 1], c = src[i + 2], d = src[i + 3];
    dest[i] = d;
    dest[i + 1] = c;
    dest[i + 2] = b;
    dest[i + 3] = a;
  }
}

void blowfish_cbc(BlowfishState& st, unsigned char* dest, const unsigned char* src, int length, int direction) {
  swap_words(dest, src, length);
  CipherCtxPtr ctx = new_context();
  int written = 0;
  // The cipher is chosen first without a key, because the key length has to be set before the key
  // is read. The updated IV is stored in OpenSSL's byte order, before the final swap, which is the
  // order the next call hands back.
  if (EVP_CipherInit_ex2(ctx.get(), bf_cbc(), nullptr, nullptr, direction, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(st.key_length)) != 1 ||
      EVP_CipherInit_ex2(ctx.get(), nullptr, st.key, st.iv, direction, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 || EVP_CipherUpdate(ctx.get(), dest, &written, dest, length) != 1 ||
      written != length || EVP_CIPHER_CTX_get_updated_iv(ctx.get(), st.iv, sizeof st.iv) != 1) {
    log_fatal("cipher: OpenSSL failed a BF-CBC pass");
  }
  swap_words(dest, dest, length);
}

void run(CipherState& state, unsigned char* dest, const unsigned char* src, int length, int direction) {
  bool encrypting = direction == encrypt;
  // A length of 12 is fatal for every cipher, "none" included; 0 is accepted and leaves the
  // chaining values alone.
  if (length < 0 || length % 8 != 0) {
    log_fatal(encrypting ? "cipher_encrypt: bad plaintext length %d" : "cipher_decrypt: bad ciphertext length %d", length);
  }
  switch (state.number) {
    case cipher_none:
      // memmove allows source and destination to overlap.
      if (length > 0) std::memmove(dest, src, static_cast<std::size_t>(length));
      break;
    case cipher_3des:
      if (length > 0) (encrypting ? des3_encrypt : des3_decrypt)(state.u.des3, dest, src, length);
      break;
    case cipher_blowfish:
      if (length > 0) blowfish_cbc(state.u.blowfish, dest, src, length, direction);
      break;
    default:
      log_fatal(encrypting ? "cipher_encrypt: unknown cipher: %s" : "cipher_decrypt: unknown cipher: %s",
                cipher_name(static_cast<int>(state.number)));
  }
}

}  // namespace

// Bits 3 and 6, that is 8 + 64 = 72.
std::uint32_t cipher_supported_mask() { return 1u << cipher_3des | 1u << cipher_blowfish; }

const char16_t* cipher_name(int number) {
  if (number < 0 || number >= cipher_count) log_fatal("cipher_name: bad cipher number: %d", number);
  return names[number];
}

int cipher_set_passphrase(CipherState& state, int number, const char* passphrase) {
  // The digest stays zero for "none", which ignores it, so the passphrase is not even read then.
  unsigned char digest[md5_digest_length] = {};
  // Only the block ciphers take the key: a file in the clear needs nothing of OpenSSL.
  if (number == cipher_3des || number == cipher_blowfish) {
    if (!available(number, true)) return 0;
    md5_digest(passphrase, std::strlen(passphrase), digest);
  }
  int result = cipher_set_key(state, number, digest, sizeof digest);
  OPENSSL_cleanse(digest, sizeof digest);
  return result;
}

int cipher_set_key(CipherState& state, int number, const unsigned char* key, int length) {
  state.number = static_cast<std::uint32_t>(number);
  if (!available(number, false)) return 0;
  // Shorter keys are padded with zeros and bytes past the 32nd are ignored, so the fixed-size
  // copies below stay inside the block.
  unsigned char block[32] = {};
  int used = std::clamp(length, 0, 32);
  std::memcpy(block, key, static_cast<std::size_t>(used));
  switch (number) {
    case cipher_none:
      break;
    case cipher_3des: {
      if (length < 16) log_error("Key length %d is insufficient for 3DES.", length);
      Des3State& st = state.u.des3;
      std::memcpy(st.k1, block, 8);
      std::memcpy(st.k2, block + 8, 8);
      // Up to 16 bytes, k3 repeats k1, which is the case for an MD5 digest. A 24-byte key supplies
      // its own k3 from bytes 16 to 23.
      std::memcpy(st.k3, length > 16 ? block + 16 : block, 8);
      std::memset(st.iv2, 0, 8);
      std::memset(st.iv3, 0, 8);
      break;
    }
    case cipher_blowfish: {
      BlowfishState& st = state.u.blowfish;
      std::memcpy(st.key, block, sizeof st.key);
      // The array is filled to 32 bytes, so the real length is kept apart: 16 for a passphrase
      // key.
      st.key_length = static_cast<std::uint32_t>(used);
      std::memset(st.iv, 0, 8);
      break;
    }
    default:
      log_fatal("cipher_set_key: unknown cipher: %s", cipher_name(number));
  }
  OPENSSL_cleanse(block, sizeof block);
  return 1;
}

void cipher_encrypt(CipherState& state, unsigned char* dest, const unsigned char* src, int length) {
  run(state, dest, src, length, encrypt);
}

void cipher_decrypt(CipherState& state, unsigned char* dest, const unsigned char* src, int length) {
  // Start from a freshly keyed state: one already used for encrypting no longer holds the initial
  // zero chaining values.
  run(state, dest, src, length, decrypt);
}

void md5_digest(const void* data, std::size_t length, unsigned char digest[md5_digest_length]) {
  const EVP_MD* md5 = library().md5.get();
  // No length is returned, so the caller's array must have room for all 16 bytes.
  if (md5 == nullptr || EVP_Digest(data, length, digest, nullptr, md5, nullptr) != 1) {
    log_fatal("md5_digest: OpenSSL offers no MD5");
  }
}

void sha256_digest(const void* data, std::size_t length, unsigned char digest[sha256_digest_length]) {
  const EVP_MD* sha256 = library().sha256.get();
  if (sha256 == nullptr || EVP_Digest(data, length, digest, nullptr, sha256, nullptr) != 1) {
    log_fatal("sha256_digest: OpenSSL offers no SHA-256");
  }
}

}  // namespace qvk
