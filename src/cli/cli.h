// The command-line program: one of the four commands on one file, on the terminal backend.
#pragma once

#include "keylib/rsa.h"
#include "ui/term/term_backend.h"

namespace qvk {

inline constexpr int cli_done = 0;     // the command ended with its success box
inline constexpr int cli_failed = 1;   // it ended with an error box, or was canceled
inline constexpr int cli_misused = 2;  // wrong arguments: the usage text is on stderr

// qv-keygen-cli COMMAND FILE, --help or --version, with term installed as the backend.
int run_keygen_cli(int argc, char** argv, ui::TermBackend& term, int (*self_test)() = rsa_alive);

}  // namespace qvk
