// SPDX-License-Identifier: BSD-2-Clause
// The ciphers of the identity file's private half, keyed from a passphrase with MD5.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvk {

inline constexpr int cipher_none = 0;
inline constexpr int cipher_3des = 3;
inline constexpr int cipher_blowfish = 6;
inline constexpr int cipher_count = 7;

// Bit i set for each cipher number i carried out besides "none".
std::uint32_t cipher_supported_mask();
// Fatal for a number outside the table.
const char16_t* cipher_name(int number);

// Raw key bytes only, no handles: the user wipes the whole record with OPENSSL_cleanse.
struct Des3State {
  unsigned char k1[8];
  unsigned char k2[8];
  unsigned char iv2[8];
  unsigned char k3[8];
  unsigned char iv3[8];
};

struct BlowfishState {
  unsigned char key[32];
  std::uint32_t key_length;
  unsigned char iv[8];
};

struct CipherState {
  std::uint32_t number;
  union {
    Des3State des3;
    BlowfishState blowfish;
  } u;
};

// 1 once keyed. 0, with errno ENOSYS, when OpenSSL cannot give what the cipher needs
// (DES-CBC, BF-CBC, or MD5 for the passphrase); "none" always works. A number that
// names no cipher carried out here is fatal.
int cipher_set_passphrase(CipherState& state, int number, const char* passphrase);
int cipher_set_key(CipherState& state, int number, const unsigned char* key, int length);

// Lengths are multiples of 8; consecutive calls on one state chain.
void cipher_encrypt(CipherState& state, unsigned char* dest, const unsigned char* src, int length);
void cipher_decrypt(CipherState& state, unsigned char* dest, const unsigned char* src, int length);

inline constexpr std::size_t md5_digest_length = 16;
// MD5 from the key library's own OpenSSL context.
void md5_digest(const void* data, std::size_t length, unsigned char digest[md5_digest_length]);
inline constexpr std::size_t sha256_digest_length = 32;
void sha256_digest(const void* data, std::size_t length, unsigned char digest[sha256_digest_length]);

}  // namespace qvk
