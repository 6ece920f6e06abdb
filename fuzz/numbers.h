// SPDX-License-Identifier: BSD-2-Clause
// Hexadecimal numbers as OpenSSL reads them, to check GMP's readings against.
#pragma once

#include <gmp.h>
#include <openssl/bn.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.h"
#include "keylib/ossl.h"

namespace qvk::fuzz {

// The number that digits spell, or null where they are not all hexadecimal digits.
inline BignumPtr hex_number(std::string_view digits) {
  if (digits.empty() || digits.front() == '-') return nullptr;  // BN_hex2bn takes a sign
  std::string text(digits);  // a zero byte ends BN_hex2bn's reading short: no number
  BIGNUM* n = nullptr;
  int read = BN_hex2bn(&n, text.c_str());
  BignumPtr number(n);
  if (read < 0 || static_cast<std::size_t>(read) != digits.size()) return nullptr;
  return number;
}

inline bool same_number(mpz_srcptr a, const BIGNUM* b) {
  if (mpz_sgn(a) < 0 || BN_is_negative(b)) return false;
  std::vector<unsigned char> bytes((mpz_sizeinbase(a, 2) + 7) / 8);
  std::size_t size = 0;
  if (mpz_sgn(a) != 0) mpz_export(bytes.data(), &size, 1, 1, 0, 0, a);
  BignumPtr back(BN_bin2bn(bytes.data(), static_cast<int>(size), nullptr));
  QVK_FUZZ_CHECK(back != nullptr);
  return BN_cmp(back.get(), b) == 0;
}

// The lines of a text as a reader of lines sees them: split at line feeds, a last line
// without one still a line.
inline std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace qvk::fuzz
