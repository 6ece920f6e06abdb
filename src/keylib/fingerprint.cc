// SPDX-License-Identifier: BSD-2-Clause
#include "keylib/fingerprint.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "keylib/cipher.h"
#include "platform/xmalloc.h"

namespace qvk {

const char* key_fingerprint_text(const BIGNUM* e, const BIGNUM* n, FingerprintHash hash) {
  static char text[80];
  std::size_t ln = static_cast<std::size_t>(BN_num_bits(n) + 7) / 8;
  std::size_t le = static_cast<std::size_t>(BN_num_bits(e) + 7) / 8;
  // A key line's numbers fit the stack; only an outsize key needs the heap.
  unsigned char space[1024];
  auto* blob = ln + le <= sizeof space ? space : static_cast<unsigned char*>(xmalloc(ln + le));
  BN_bn2bin(n, blob);
  BN_bn2bin(e, blob + ln);
  unsigned char d[sha256_digest_length];
  if (hash == FingerprintHash::sha256) {
    sha256_digest(blob, ln + le, d);
    constexpr char prefix[] = "SHA256:";
    std::memcpy(text, prefix, sizeof prefix - 1);
    char* out = text + sizeof prefix - 1;
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), d, sha256_digest_length);
    while (length > 0 && out[length - 1] == '=') --length;
    out[length] = '\0';
  } else {
    md5_digest(blob, ln + le, d);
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
  OPENSSL_cleanse(blob, ln + le);
  if (blob != space) xfree(blob);
  return text;
}

}  // namespace qvk
