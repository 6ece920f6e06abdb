// SPDX-License-Identifier: BSD-2-Clause
#include "keylib/fingerprint.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "keylib/cipher.h"
#include "platform/xmalloc.h"

namespace qvk {
namespace {

// Turns an RSA public key's modulus and exponent into printable fingerprints. Both entry points go
// through over_key_bytes, which lays n and e out as one run of big-endian bytes and lends it to a
// callback that hashes it and writes the text. The run is wiped once the callback returns, so no
// pointer to it may be kept.
void sha256_text(const unsigned char* blob, std::size_t length, char* text) {
  unsigned char d[sha256_digest_length];
  sha256_digest(blob, length, d);
  constexpr char prefix[] = "SHA256:";
  std::memcpy(text, prefix, sizeof prefix - 1);
  char* out = text + sizeof prefix - 1;
  // The encoder pads and terminates: 32 digest bytes give 44 characters and a zero, so with the
  // prefix's 7 text needs 52 bytes, though the trimmed result fills 51.
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), d, sha256_digest_length);
  while (written > 0 && out[written - 1] == '=') --written;
  out[written] = '\0';
}

void md5_text(const unsigned char* blob, std::size_t length, char* text) {
  unsigned char d[md5_digest_length];
  md5_digest(blob, length, d);
  // What "%02x:" sixteen times gives, without a formatter's cost per key line.
  static const char hex[] = "0123456789abcdef";
  char* out = text;
  for (std::size_t i = 0; i < md5_digest_length; ++i) {
    if (i != 0) *out++ = ':';
    *out++ = hex[d[i] >> 4];
    *out++ = hex[d[i] & 15];
  }
  *out = '\0';
}

// The bytes both hashes take, n then e, to fill.
template <typename Fill>
void over_key_bytes(const BIGNUM* e, const BIGNUM* n, Fill fill) {
  // Rounded up to whole bytes, as BN_bn2bin writes them: an exponent of 35 has 6 bits and takes 1
  // byte.
  std::size_t ln = static_cast<std::size_t>(BN_num_bits(n) + 7) / 8;
  std::size_t le = static_cast<std::size_t>(BN_num_bits(e) + 7) / 8;
  // A key line's numbers fit the stack; only an outsize key needs the heap.
  unsigned char space[1024];
  auto* blob = ln + le <= sizeof space ? space : static_cast<unsigned char*>(xmalloc(ln + le));
  BN_bn2bin(n, blob);
  BN_bn2bin(e, blob + ln);
  fill(blob, ln + le);
  OPENSSL_cleanse(blob, ln + le);
  if (blob != space) xfree(blob);
}

}  // namespace

const char* key_fingerprint_text(const BIGNUM* e, const BIGNUM* n, FingerprintHash hash) {
  // One buffer for the whole process, so calls from two threads must not overlap.
  static char text[80];
  over_key_bytes(e, n, [&](const unsigned char* blob, std::size_t length) {
    if (hash == FingerprintHash::sha256) sha256_text(blob, length, text);
    else md5_text(blob, length, text);
  });
  return text;
}

KeyFingerprints key_fingerprints(const BIGNUM* e, const BIGNUM* n) {
  KeyFingerprints both;
  over_key_bytes(e, n, [&](const unsigned char* blob, std::size_t length) {
    md5_text(blob, length, both.md5);
    sha256_text(blob, length, both.sha256);
  });
  return both;
}

}  // namespace qvk
