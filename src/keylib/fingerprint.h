// SPDX-License-Identifier: BSD-2-Clause
// The MD5 fingerprint of an RSA public key.
#pragma once

#include <openssl/bn.h>

namespace qvk {

// Sixteen lowercase hexadecimal pairs joined by colons, over the bytes of n then e.
// A static 80-byte buffer, overwritten by the next call.
const char* key_fingerprint_text(const BIGNUM* e, const BIGNUM* n);

}  // namespace qvk
