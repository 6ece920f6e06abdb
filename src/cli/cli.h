// SPDX-License-Identifier: BSD-2-Clause
// The command-line program: one of the dialog's four commands, check, public, or audit, on
// one file or many, on the terminal backend.
#pragma once

#include "keylib/rsa.h"
#include "ui/term/term_backend.h"

namespace qvk {

inline constexpr int cli_done = 0;     // the command ended with its result
inline constexpr int cli_failed = 1;   // it ended with an error box, or was canceled
inline constexpr int cli_misused = 2;  // wrong arguments: what is wrong is on stderr
// check and audit: a file could not be read or held no key (audit: or no key was read at all);
// 1, a passphrase that does not open a file or a weak key, adds to it.
inline constexpr int cli_unreadable = 4;

// qv-keygen-cli [OPTION]... COMMAND FILE, with term installed as the backend. self_test runs
// only for a command that makes a key, on a thread of its own while its questions are answered
// and the key is made; the key is saved only once the test has passed.
int run_keygen_cli(int argc, char** argv, ui::TermBackend& term, int (*self_test)() = rsa_alive);

}  // namespace qvk
