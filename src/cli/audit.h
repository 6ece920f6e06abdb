// SPDX-License-Identifier: BSD-2-Clause
// qv-keygen-cli's audit command: the weak keys among the keys of many files and folders.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/fingerprint.h"
#include "ui/term/output.h"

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
  // The kinds of findings told, a bit for each audit::Kind: the others are left out, as if not
  // found, from the output, the count of weak keys and the exit status.
  unsigned kinds = ~0u;
  std::vector<std::string> known_primes{};  // lists of known primes besides the shipped one
  std::vector<std::string> blocklists{};    // files of 16-byte records, badkeysdata.json beside each
};

// The bits of the kinds named in a list such as "same-key,short"; false when a name is no
// kind's or the list names none.
bool kinds_of_list(std::string_view list, unsigned& bits);

// Where the shipped list of known primes is looked for: beside the program's folder, as an
// installed tree lays it out (../share/qv-keygen/), then where it was installed.
std::vector<std::string> shipped_known_primes_paths();

// One line per finding (text) or per key with findings (JSON) to out, a summary on
// standard error. The exit status: 0 when no key is weak and every file was read; else the sum
// of 1 for a weak key and 4 for a file not read, a file named that held no key, or no key read
// at all.
int run_audit(const AuditRequest& request, ui::TermOutput& out);

}  // namespace qvk
