// SPDX-License-Identifier: BSD-2-Clause
// One owning handle for GMP's integers.
#pragma once

#include <gmp.h>

#include <utility>

namespace qvk::audit {

class Mpz {
 public:
  Mpz() { mpz_init(v_); }
  explicit Mpz(unsigned long value) { mpz_init_set_ui(v_, value); }
  Mpz(const Mpz& other) { mpz_init_set(v_, other.v_); }
  Mpz(Mpz&& other) noexcept {
    mpz_init(v_);
    mpz_swap(v_, other.v_);
  }
  Mpz& operator=(const Mpz& other) {
    mpz_set(v_, other.v_);
    return *this;
  }
  Mpz& operator=(Mpz&& other) noexcept {
    mpz_swap(v_, other.v_);
    return *this;
  }
  ~Mpz() { mpz_clear(v_); }

  mpz_ptr get() { return v_; }
  mpz_srcptr get() const { return v_; }
  // Gives the memory back: a freed tree level holds none.
  void release() {
    mpz_clear(v_);
    mpz_init(v_);
  }

 private:
  mpz_t v_;
};

}  // namespace qvk::audit
