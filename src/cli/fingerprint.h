// SPDX-License-Identifier: BSD-2-Clause
// qv-keygen-cli's fingerprint command over many files, and the reasons the terminal program
// gives when a file holds no key it reads.
#pragma once

#include <string>
#include <vector>

#include "keylib/fingerprint.h"
#include "keylib/rsa.h"
#include "ui/term/term_backend.h"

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

// One line per key to term's output, after "FILE: " when there are several files; as text
// "bits fingerprint comment", or a JSON object with both fingerprints. A file without a key
// is told why (with JSON, also as an object on the output), and the others go on. True when
// every file showed a key.
bool show_fingerprints(const FingerprintRequest& request, ui::TermBackend& term);

// Tells why path, just found to be no identity file (errno from that reading), holds none:
// the system's reason when it cannot be opened or read, a protocol 2 key, or not a valid key
// file.
void tell_no_identity(const char* path);
// The same, and the reason without the name, as a JSON error object holds it, with the system's
// error number in *error (0 where the reason is not the system's).
std::string tell_no_key(const char* path, int* error);

// The public half of an identity file on standard input, with its comment for the caller to
// xfree; false, told why, when standard input holds none.
bool load_public_from_stdin(RsaKey& key, char** comment);

}  // namespace qvk
