// SPDX-License-Identifier: BSD-2-Clause
// qv-keygen-cli's fingerprint command over many files, and how the terminal program tells a
// file that failed.
#pragma once

#include <string>
#include <vector>

#include "keylib/fingerprint.h"
#include "ui/term/output.h"

namespace qvk {

enum class FingerprintFormat { text, json };

struct FingerprintRequest {
  std::vector<std::string> files;  // "-" reads an identity file or key lines from standard input
  FingerprintHash hash = FingerprintHash::md5;
  FingerprintFormat format = FingerprintFormat::text;
  // The code page stored comments that are no UTF-8 are shown in; 0: the locale's.
  int code_page = 0;
  // Key lines passed over: counted for each file unless quiet, and each named when verbose.
  bool quiet = false, verbose = false;
};

// One line per key to out, after "FILE: " when there are several files; as text
// "bits fingerprint comment", or a JSON object with both fingerprints. A file without a key
// is told why (with JSON, also as an object on the output), and the others go on. True when
// every file showed a key.
bool show_fingerprints(const FingerprintRequest& request, ui::TermOutput& out);

// Tells that the file name ("-": standard input) failed, "FILE: reason", and with json also
// as an object on json, with the system's error number (0 where the reason is not
// the system's).
void tell_file_failed(const std::string& name, const char* reason, int error, ui::TermOutput* json);

}  // namespace qvk
