// SPDX-License-Identifier: BSD-2-Clause
// qv-keygen-cli with the hooks its tests need, set through the environment:
// QVK_TEST_SELF_TEST_FAILS=1 makes the start-up self-test fail, and
// QVK_TEST_TEARDOWN_SIGNAL=N raises signal N each time a hidden prompt is being torn down, and
// QVK_TEST_PROGRESS_AT_ONCE=1 shows the line of work on a key however soon the key is made.
#include <langinfo.h>
#include <signal.h>

#include <clocale>
#include <cstdlib>

#include "cli/cli.h"
#include "ui/term/hidden_input.h"

namespace {

int teardown_signal = 0;

void raise_teardown_signal() { raise(teardown_signal); }

int failing_self_test() { return 0; }

}  // namespace

int main(int argc, char** argv) {
  if (const char* sig = std::getenv("QVK_TEST_TEARDOWN_SIGNAL")) {
    teardown_signal = std::atoi(sig);
    qvk::ui::hidden_input_teardown_hook = raise_teardown_signal;
  }
  bool fail = std::getenv("QVK_TEST_SELF_TEST_FAILS") != nullptr;
  std::setlocale(LC_CTYPE, "");
  qvk::ui::TermBackend term;
  if (std::getenv("QVK_TEST_PROGRESS_AT_ONCE") != nullptr) term.set_progress_delay(std::chrono::milliseconds(0));
  term.set_charset(nl_langinfo(CODESET));
  qvk::ui::set_backend(&term);
  int status = qvk::run_keygen_cli(argc, argv, term, fail ? failing_self_test : qvk::rsa_alive);
  qvk::ui::set_backend(nullptr);
  return status;
}
