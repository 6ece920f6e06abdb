// SPDX-License-Identifier: BSD-2-Clause
// qv-keygen-cli with the hooks its tests need, set through the environment:
// QVK_TEST_SELF_TEST_FAILS=1 makes the start-up self-test fail, and
// QVK_TEST_TEARDOWN_SIGNAL=N raises signal N each time a hidden prompt is being torn down, and
// QVK_TEST_PROGRESS_AT_ONCE=1 shows the line of work on a key however soon the key is made, and
// QVK_TEST_SWAP_IN=FILE renames FILE over the identity file once passphrase or comment has taken
// its public half, before they take the private half.
#include <langinfo.h>
#include <signal.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "app/commands.h"
#include "app/dialogs.h"
#include "cli/cli.h"
#include "ui/term/hidden_input.h"

namespace {

int teardown_signal = 0;

void raise_teardown_signal() { raise(teardown_signal); }

int failing_self_test() { return 0; }

const char* swap_in = nullptr;

void swap_identity_file() { std::rename(swap_in, qvk::identity_path); }

}  // namespace

int main(int argc, char** argv) {
  if (const char* sig = std::getenv("QVK_TEST_TEARDOWN_SIGNAL")) {
    teardown_signal = std::atoi(sig);
    qvk::ui::hidden_input_teardown_hook = raise_teardown_signal;
  }
  if ((swap_in = std::getenv("QVK_TEST_SWAP_IN")) != nullptr) qvk::between_halves_hook = swap_identity_file;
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
