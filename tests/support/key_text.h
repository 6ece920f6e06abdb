// SPDX-License-Identifier: BSD-2-Clause
// Key numbers as text, and fingerprints computed by the openssl command, not by the tool.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"

namespace qvk {

inline std::string decimal(const BIGNUM* v) {
  char* text = BN_bn2dec(v);
  std::string s(text);
  OPENSSL_free(text);
  return s;
}

// MD5 over the bytes of n then e, by `openssl dgst -md5`, as colon-separated pairs.
inline std::string openssl_fingerprint(const BIGNUM* n, const BIGNUM* e, const std::filesystem::path& scratch) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(n) + BN_num_bytes(e)));
  int ln = BN_bn2bin(n, bytes.data());
  BN_bn2bin(e, bytes.data() + ln);
  write_file(scratch, std::string(bytes.begin(), bytes.end()));
  std::string command = "openssl dgst -md5 -r '" + scratch.string() + "'";
  std::FILE* pipe = popen(command.c_str(), "r");
  char hex[64] = {};
  if (pipe == nullptr || std::fscanf(pipe, "%32s", hex) != 1) ADD_FAILURE() << command;
  if (pipe) pclose(pipe);
  std::string out;
  for (int k = 0; k < 32; k += 2) out += (k ? ":" : "") + std::string(hex + k, 2);
  return out;
}

}  // namespace qvk
