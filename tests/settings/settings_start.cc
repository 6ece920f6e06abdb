// SPDX-License-Identifier: BSD-2-Clause
// The settings start alone, for tests that trace it or inject faults into its system calls:
//   settings_start PROGRAM_PATH CONFIG_HOME
// reads the settings as the dialog program would from PROGRAM_PATH, with CONFIG_HOME as the
// user's configuration folder, and prints the file it chose and the IdentityFile value.
#include <cstdio>

#include "platform/text.h"
#include "settings/settings.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: settings_start PROGRAM_PATH CONFIG_HOME\n");
    return 2;
  }
  qvk::settings_set_program_path(argv[1]);
  qvk::settings_set_config_home(argv[2]);
  qvk::settings_read();
  std::printf("%s\n%s\n", qvk::settings_file_path.c_str(), qvk::wide_to_utf8(qvk::settings.identity_file).c_str());
  return 0;
}
