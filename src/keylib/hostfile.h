// SPDX-License-Identifier: BSD-2-Clause
// The public key line: "<bits> <e> <n> <comment>\n", numbers in decimal.
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string_view>

namespace qvk {

// Skips spaces and tabs, then reads decimal digits into value. On success the
// cursor points just past the digits; on failure it is not moved.
int parse_decimal_bignum(char** cursor, BIGNUM* value);

// Reads bits, e and n; on success the cursor points at the comment (or the end of
// the text). On failure the cursor and bits are as they were; e may have changed.
// The line itself is never changed.
int read_public_key_line(char** cursor, std::uint32_t* bits, BIGNUM* e, BIGNUM* n);

// The comment's control characters (is_control_character) are written as spaces, so the
// line stays one line. Returns 1 when all three writes succeeded; flushing and closing are
// the caller's.
int write_public_key_line(std::FILE* file, const BIGNUM* e, const BIGNUM* n, const char* comment);

// Replaces the public key file at path with the one key line, as replace_file does
// (platform/safe_path.h), with the mode a new file gets. 1 when saved; else 0, errno telling
// why, and whatever was at the path as it was.
int public_key_save(const char* path, const BIGNUM* e, const BIGNUM* n, const char* comment);

// strtol over 8-bit text, read as UTF-16 text with wcstol.
long narrow_strtol(const char* text, char** end, int base);

// Why a line of a file of key lines gave no key.
enum class PassedOver {
  protocol_2_key,  // a key line of a newer protocol: a type such as ssh-rsa, then its base64 blob
  damaged_number,  // it begins as a key line, but its bits, exponent or modulus are no number
  not_a_key_line,  // anything else
  zero_byte,       // it holds a zero byte
  too_long,        // it does not fit 16383 bytes with its line feed
};
// Whether a line (without its line end) is a protocol 2 key line: a type name of those keys
// (ssh-..., ecdsa-..., sk-...) and a base64 blob after it, which starts "AAAA" (its length).
bool is_protocol_2_key_line(std::string_view line);

// Show fingerprint's reading of a file of public key lines, as text mode reads it (a carriage
// return before a line feed dropped, the last line counted without one): calls visit for
// every valid key line with its numbers and its comment (null when the line has none); true when at least one line held
// a key. A line that does not fit 16383 bytes with its line feed is reported and passed over.
// A line that holds a zero byte is passed over too, and reading goes on; a run of 64 KiB of
// zero bytes (a sparse file, a /proc file) ends the file.
using KeyLineVisitor = std::function<void(const BIGNUM* e, const BIGNUM* n, const char* comment)>;
bool for_each_key_line(std::FILE* file, const KeyLineVisitor& visit);
// The same, telling also the number of the line, from 1.
using NumberedKeyLineVisitor =
    std::function<void(int line_number, const BIGNUM* e, const BIGNUM* n, const char* comment)>;
bool for_each_key_line(std::FILE* file, const NumberedKeyLineVisitor& visit);
// What the reading met besides keys: each line passed over, with its number and why (blank lines and
// lines that begin with '#' are none), and that a run of zero bytes ended the file (after that
// many lines).
struct KeyLineReport {
  std::function<void(int line_number, PassedOver why)> passed_over;
  std::function<void(int lines_before)> ended_at_zeros;
};
bool for_each_key_line(std::FILE* file, const NumberedKeyLineVisitor& visit, const KeyLineReport& report);

// A key line's fields apart, where the visitors above take the comment, or the leading host
// field of a line without one, as Show fingerprint shows it.
struct KeyLine {
  int number;  // from 1
  const BIGNUM* e;
  const BIGNUM* n;
  const char* host;     // the leading field as written (hashed or not); null when the line has none
  const char* comment;  // what follows the modulus; null when nothing does
};
using KeyLineFieldsVisitor = std::function<void(const KeyLine& line)>;
bool for_each_key_line_fields(std::FILE* file, const KeyLineFieldsVisitor& visit, const KeyLineReport& report = {});

}  // namespace qvk
