// SPDX-License-Identifier: BSD-2-Clause
// The program's entry, once a toolkit backend is installed.
#pragma once

#include <future>
#include <optional>

#include "keylib/rsa.h"

namespace qvk {

// The start-up self-test on a thread of its own, on another processor than the one that makes
// it where the process has two: made before the toolkit, it generates its key while the
// toolkit loads its platform and fonts (in the terminal program, while the questions are
// answered and the key is made). Where no thread can be started it runs when its result is
// first asked for.
class SelfTest {
 public:
  explicit SelfTest(int (*test)() = rsa_alive);
  SelfTest(const SelfTest&) = delete;
  SelfTest& operator=(const SelfTest&) = delete;
  ~SelfTest();

  // Waits for the test; its result.
  int result();

 private:
  int (*test_)();
  std::future<int> running_;
  std::optional<int> result_;
};

// Waits for the self-test; "rsa_alive() failed." when it failed, else the main dialog
// until Exit. Always 0.
int run_keygen(SelfTest& self_test);
// The same with the self-test run here, before anything else.
int run_keygen(int (*self_test)() = rsa_alive);

}  // namespace qvk
