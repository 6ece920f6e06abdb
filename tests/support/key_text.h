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

// The output of a shell command, its last line feed dropped.
inline std::string command_output(const std::string& command) {
  std::FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char block[4096];
  for (std::size_t got; pipe != nullptr && (got = std::fread(block, 1, sizeof block, pipe)) > 0;) out.append(block, got);
  if (pipe == nullptr || pclose(pipe) != 0) ADD_FAILURE() << command;
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

// "SHA256:" and the base64 of SHA-256 over the bytes of n then e, by `openssl dgst -sha256
// -binary` and `openssl base64 -A`, its padding dropped.
inline std::string openssl_sha256_fingerprint(const BIGNUM* n, const BIGNUM* e, const std::filesystem::path& scratch) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(n) + BN_num_bytes(e)));
  int ln = BN_bn2bin(n, bytes.data());
  BN_bn2bin(e, bytes.data() + ln);
  write_file(scratch, std::string(bytes.begin(), bytes.end()));
  std::string base64 = command_output("openssl dgst -sha256 -binary '" + scratch.string() + "' | openssl base64 -A");
  if (base64.size() != 44 || !base64.ends_with('=')) ADD_FAILURE() << base64;
  while (base64.ends_with('=')) base64.pop_back();
  return "SHA256:" + base64;
}

}  // namespace qvk
