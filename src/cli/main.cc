// SPDX-License-Identifier: BSD-2-Clause
#include <langinfo.h>

#include <clocale>

#include "cli/cli.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  qvk::protect_process();
  // The terminal's character set is the locale's; under C and POSIX UTF-8 is kept.
  std::setlocale(LC_CTYPE, "");
  qvk::ui::TermBackend term;
  term.set_charset(nl_langinfo(CODESET));
  qvk::ui::set_backend(&term);
  int status = qvk::run_keygen_cli(argc, argv, term);
  qvk::ui::set_backend(nullptr);
  return status;
}
