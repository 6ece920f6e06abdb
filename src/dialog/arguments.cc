// SPDX-License-Identifier: BSD-2-Clause
#include "dialog/arguments.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qvk {
namespace {

// Settles what can end the program before a window exists. dialog_before_window takes the
// arguments in order and the first one decides: help and version go out through print, others are
// refused through misused. With none left to refuse, the environment is checked for a display. The
// exit status is 0 for text shown, 1 for failed output or no display and 2 for wrong usage.
constexpr char usage[] =
    "Usage: qv-keygen [--help | --version]\n"
    "\n"
    "Opens the QV-keygen dialog, which generates an RSA key for SSH protocol 1 and\n"
    "saves it as an identity file, changes the passphrase or the comment of an\n"
    "identity file, and shows the fingerprint of a key. It needs a display;\n"
    "qv-keygen-cli runs the same commands in a terminal.\n"
    "\n"
    "Options:\n"
    "  -h, --help   show this help and end\n"
    "  --version    show the version and end\n";

bool has(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

int print(const std::string& text) {
  bool written = std::fputs(text.c_str(), stdout) >= 0;
  // Buffered text may fail only when flushed, as on a full disk, so success needs both results.
  if (std::fflush(stdout) == 0 && written) return 0;
  std::fprintf(stderr, "qv-keygen: standard output: %s\n", std::strerror(errno));
  return 1;
}

int misused(const char* problem, const char* arg) {
  // The argument is shown without what a terminal would take as a command.
  std::string shown;
  for (const char* p = arg; *p; ++p) {
    auto b = static_cast<unsigned char>(*p);
    // Bytes from 0x80 up are escaped too: é in UTF-8 shows as \xC3\xA9.
    if (b < 0x20 || b == 0x7F || b >= 0x80) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      shown += hex;
    } else {
      shown += *p;
    }
  }
  std::fprintf(stderr, "qv-keygen: %s '%s'\nqv-keygen: Try 'qv-keygen --help' for more information.\n", problem,
               shown.c_str());
  return 2;
}

}  // namespace

int dialog_before_window(int argc, char** argv, const char* version) {
  static const option options[] = {{"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'},
                                   {nullptr, 0, nullptr, 0}};
  // Keeps getopt_long silent, since misused writes the message.
  opterr = 0;
  optind = 0;
  for (;;) {
    // Taken before the call, which may move optind past the argument it reports; at first optind
    // is still 0, while the scan begins at argv[1].
    int at = optind == 0 ? 1 : optind;
    // "-": arguments in order, each one told, so that none of the toolkit's own is let through.
    int code = getopt_long(argc, argv, "-:h", options, nullptr);
    if (code == -1) break;
    if (code == 'h') return print(usage);
    if (code == 'V')
      return print(std::string("qv-keygen ") + version +
                   "\nCopyright 2026 The QV-keygen developers\nLicense: BSD-2-Clause.\n"
                   "This is free software: you are free to change and redistribute it.\n"
                   "There is NO WARRANTY, to the extent permitted by law.\n");
    if (code == 1) return misused("unexpected argument", argv[at]);
    return misused("unknown option", argv[at]);
  }
  // Arguments are left here only after "--", which ends the scan: "qv-keygen -- x" is refused for
  // its x.
  if (optind < argc) return misused("unexpected argument", argv[optind]);
  // Tested last, so that --help and --version work without a display. QT_QPA_PLATFORM alone is
  // enough, as it can name a Qt platform that needs none, such as offscreen.
  if (!has("DISPLAY") && !has("WAYLAND_DISPLAY") && !has("QT_QPA_PLATFORM")) {
    std::fputs("qv-keygen: no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is set); "
               "qv-keygen-cli runs the same commands in a terminal.\n",
               stderr);
    return 1;
  }
  return dialog_go_on;
}

}  // namespace qvk
