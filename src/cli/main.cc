// SPDX-License-Identifier: BSD-2-Clause
#include "cli/cli.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  qvk::protect_process();
  qvk::ui::TermBackend term;
  qvk::ui::set_backend(&term);
  int status = qvk::run_keygen_cli(argc, argv, term);
  qvk::ui::set_backend(nullptr);
  return status;
}
