// SPDX-License-Identifier: BSD-2-Clause
// The primes of tests/data/audit, made by the openssl program (each file says how).
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "audit/mpz.h"

namespace qvk::audit::test {

inline std::vector<Mpz> primes_of(const std::string& file) {
  std::ifstream in(std::string(QVK_AUDIT_DATA) + "/" + file);
  std::vector<Mpz> primes;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    Mpz p;
    if (mpz_set_str(p.get(), line.c_str(), 10) == 0) primes.push_back(std::move(p));
  }
  return primes;
}

inline Mpz product(const Mpz& a, const Mpz& b) {
  Mpz n;
  mpz_mul(n.get(), a.get(), b.get());
  return n;
}

}  // namespace qvk::audit::test
