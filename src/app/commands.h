// SPDX-License-Identifier: BSD-2-Clause
// The four commands of the main dialog. Each works on identity_path and talks to the user itself.
#pragma once

#include <openssl/bn.h>

#include <cstdio>
#include <functional>

#include "keylib/fingerprint.h"

namespace qvk {

void cmd_generate_key();
// Generate new key with a key of that many bits, its fingerprint told by that hash; the
// dialog's command makes 1024 and tells MD5.
void cmd_generate_key_bits(unsigned bits, FingerprintHash hash = FingerprintHash::md5);
void cmd_change_passphrase();
void cmd_change_comment();
void cmd_show_fingerprint();

// strtol over 8-bit text, read as UTF-16 text with wcstol.
long narrow_strtol(const char* text, char** end, int base);

// Show fingerprint's reading of a file of public key lines, as text mode reads it (a carriage
// return before a line feed dropped, the last line counted without one): calls visit for
// every valid key line with its numbers and its comment; true when at least one line held
// a key. A line that does not fit 16383 bytes with its line feed is reported and passed over.
using KeyLineVisitor = std::function<void(const BIGNUM* e, const BIGNUM* n, const char* comment)>;
bool for_each_key_line(std::FILE* file, const KeyLineVisitor& visit);
// The same, telling also the number of the line, from 1.
using NumberedKeyLineVisitor =
    std::function<void(int line_number, const BIGNUM* e, const BIGNUM* n, const char* comment)>;
bool for_each_key_line(std::FILE* file, const NumberedKeyLineVisitor& visit);

}  // namespace qvk
