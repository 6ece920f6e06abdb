// SPDX-License-Identifier: BSD-2-Clause
// qv-keygen-cli's audit command: the weak keys among the keys of many files and folders.
#pragma once

#include <cstddef>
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
  bool moduli = false;   // every file holds hexadecimal moduli, one per line
  bool verbose = false;  // each modulus line passed over named
  std::size_t memory = 0;  // the bound on resident size; 0: what is free at the start, less a margin
};

// One line per finding (text) or per key with findings (JSON) to term's output, a summary on
// standard error. True when no key is weak and every file was read.
bool run_audit(const AuditRequest& request, ui::TermBackend& term);

}  // namespace qvk
