// SPDX-License-Identifier: BSD-2-Clause
// The floor for a one-key fingerprint run: a program that loads libcrypto, computes one MD5
// and prints it. Linked with --as-needed, so that it loads no C++ runtime it does not use.
#include <openssl/evp.h>

#include <cstdio>

int main() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  static const char text[] = "1024 35 modulus";
  if (EVP_Digest(text, sizeof text - 1, digest, &length, EVP_md5(), nullptr) != 1) return 1;
  for (unsigned int i = 0; i < length; ++i) std::printf("%02x%s", digest[i], i + 1 < length ? ":" : "\n");
  return 0;
}
