// SPDX-License-Identifier: BSD-2-Clause
// One owning handle for GMP's integers.
#pragma once

#include <gmp.h>

#include <utility>

#if defined(__SANITIZE_THREAD__)
#define QVK_MPZ_TOUCH 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QVK_MPZ_TOUCH 1
#endif
#endif
#ifndef QVK_MPZ_TOUCH
#define QVK_MPZ_TOUCH 0
#endif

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

  mpz_ptr get() {
    touch();
    return v_;
  }
  mpz_srcptr get() const {
    touch();
    return v_;
  }
  // Gives the memory back: a freed tree level holds none.
  void release() {
#if QVK_MPZ_TOUCH
    v_->_mp_size = 0;
#endif
    mpz_clear(v_);
    mpz_init(v_);
  }

 private:
  // GMP's own reads and writes are not seen by the thread sanitizer: each use reads the number
  // here and each release writes it, so that a number freed while a task may use it is a race
  // the sanitizer reports.
  void touch() const {
#if QVK_MPZ_TOUCH
    [[maybe_unused]] int size = *static_cast<const volatile int*>(&v_->_mp_size);
#endif
  }

  mpz_t v_;
};

}  // namespace qvk::audit
