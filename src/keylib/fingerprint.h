// SPDX-License-Identifier: BSD-2-Clause
// The fingerprints of an RSA public key, over the bytes of n then e.
#pragma once

#include <openssl/bn.h>

namespace qvk {

enum class FingerprintHash { md5, sha256 };

// MD5: sixteen lowercase hexadecimal pairs joined by colons. SHA-256: "SHA256:" and the
// unpadded base64 of the digest. A static 80-byte buffer, overwritten by the next call.
const char* key_fingerprint_text(const BIGNUM* e, const BIGNUM* n, FingerprintHash hash = FingerprintHash::md5);

// Both texts at once, from one reading of the key's bytes.
struct KeyFingerprints {
  char md5[48];
  char sha256[52];
};
KeyFingerprints key_fingerprints(const BIGNUM* e, const BIGNUM* n);

}  // namespace qvk
