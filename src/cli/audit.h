// SPDX-License-Identifier: BSD-2-Clause
// qv-keygen-cli's audit command: the weak keys among the keys of many files and folders.
#pragma once

#include <string>
#include <vector>

#include "cli/fingerprint.h"
#include "ui/term/term_backend.h"

namespace qvk {

struct AuditRequest {
  std::vector<std::string> files;  // "-" reads key lines from standard input; folders are walked
  FingerprintHash hash = FingerprintHash::md5;
  FingerprintFormat format = FingerprintFormat::text;
  unsigned jobs = 0;  // 0: every online CPU
  bool quiet = false;  // errors only: no summary, no progress
  std::vector<std::string> known_primes{};  // lists of known primes besides the shipped one
  std::vector<std::string> blocklists{};    // files of 16-byte records, badkeysdata.json beside each
};

// Where the shipped list of known primes is looked for: beside the program's folder, as an
// installed tree lays it out (../share/qv-keygen/), then where it was installed.
std::vector<std::string> shipped_known_primes_paths();

// One line per finding (text) or per key with findings (JSON) to term's output, a summary on
// standard error. True when no key is weak and every file was read.
bool run_audit(const AuditRequest& request, ui::TermBackend& term);

}  // namespace qvk
