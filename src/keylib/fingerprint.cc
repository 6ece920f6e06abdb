#include "keylib/fingerprint.h"

#include <openssl/crypto.h>

#include <cstdio>

#include "keylib/cipher.h"
#include "platform/xmalloc.h"

namespace qvk {

const char* key_fingerprint_text(const BIGNUM* e, const BIGNUM* n) {
  static char text[80];
  std::size_t ln = static_cast<std::size_t>(BN_num_bits(n) + 7) / 8;
  std::size_t le = static_cast<std::size_t>(BN_num_bits(e) + 7) / 8;
  auto* blob = static_cast<unsigned char*>(xmalloc(ln + le));
  BN_bn2bin(n, blob);
  BN_bn2bin(e, blob + ln);
  unsigned char d[md5_digest_length];
  md5_digest(blob, ln + le, d);
  std::snprintf(text, sizeof text,
                "%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x", d[0], d[1], d[2],
                d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
  OPENSSL_cleanse(blob, ln + le);
  xfree(blob);
  return text;
}

}  // namespace qvk
