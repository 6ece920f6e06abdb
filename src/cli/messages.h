// SPDX-License-Identifier: BSD-2-Clause
// Every fixed text of the terminal program's own messages, in one place; the dialog's texts,
// which its commands show on the terminal too, stay in app/texts.h. The 8-bit formats are
// composed into a message (show_box_format) and take 8-bit arguments.
#pragma once

#include <cstring>

#include "app/texts.h"
#include "audit/moduli.h"
#include "keylib/hostfile.h"
#include "keylib/key_file.h"

namespace qvk::messages {

// Why a file gives no key (the dialog says texts::not_a_key_file_format), each after the
// file's name as texts::file_reason_format has it.
inline constexpr char not_a_key_file[] = "not a valid key file";
inline constexpr char protocol_2_key[] = "holds a protocol 2 key; this tool handles protocol 1 keys only";
inline constexpr char zero_length_name[] = "invalid zero-length file name";
// How standard input (the operand "-") is named.
inline constexpr char standard_input[] = "standard input";

// The reason after the file's name, as a JSON object holds it too.
inline const char* no_key_text(const NoKey& why) {
  switch (why.reason) {
    case NoKeyReason::system: return std::strerror(why.error);
    case NoKeyReason::not_regular: return texts::not_a_regular_file;
    case NoKeyReason::protocol_2_key: return protocol_2_key;
    case NoKeyReason::none:
    case NoKeyReason::not_a_key_file: break;
  }
  return not_a_key_file;
}
// The error number a JSON object names: the system's, where the reason is its text.
inline int no_key_errno(const NoKey& why) { return why.reason == NoKeyReason::system ? why.error : 0; }

// Key lines passed over: counted for each file, or each named, "FILE:LINE: message" as every
// message about one line.
inline constexpr char lines_passed_over_format[] = "%s: %d lines hold no protocol 1 key";
inline constexpr char line_passed_over_format[] = "%s: 1 line holds no protocol 1 key";
inline constexpr char passed_over_line_format[] = "%s:%d: the line %s";
inline constexpr char zeros_end_format[] = "%s: 64 KiB of zero bytes after line %d end the file";

inline const char* passed_over_reason(PassedOver why) {
  switch (why) {
    case PassedOver::protocol_2_key: return "holds a protocol 2 key";
    case PassedOver::damaged_number: return "holds a damaged number";
    case PassedOver::zero_byte: return "holds a zero byte";
    case PassedOver::too_long: return "is too long";
    case PassedOver::not_a_key_line: break;
  }
  return "is no key line";
}

// audit's, with --moduli: the lines without one counted, or each named.
inline constexpr char modulus_lines_format[] = "%s: %d lines hold no modulus";
inline constexpr char modulus_line_format[] = "%s: 1 line holds no modulus";
inline constexpr char modulus_line_passed_format[] = "%s: line %d %s";
inline constexpr char no_modulus_reason[] = "holds no hexadecimal modulus";

inline const char* modulus_line_reason(audit::ModulusLine why) {
  switch (why) {
    case audit::ModulusLine::zero_byte: return "holds a zero byte";
    case audit::ModulusLine::too_long: return "is too long";
    case audit::ModulusLine::not_hex: break;
  }
  return "holds no hexadecimal number";
}

// audit's lists and its end.
inline constexpr char known_primes_missing_format[] =
    "qv-keygen-cli: audit: the list of known primes %s is missing: keys are not checked against it\n";
inline constexpr char known_primes_bad_line_format[] = "line %d holds no number in hexadecimal";
inline constexpr char not_a_blocklist[] = "not a blocklist: 16-byte records in ascending order";
inline constexpr char memory_too_small_format[] =
    "qv-keygen-cli: audit: %zu keys need --memory %zuM at least; %zuM is too little\n";
inline constexpr char spill_failed_format[] =
    "qv-keygen-cli: audit: the temporary file in %s failed: %s; no key was checked against the others "
    "(TMPDIR names another folder)\n";
inline constexpr char no_key_read[] = "audit: no key was read";

// The files an option names.
inline constexpr char passphrase_file_too_large_format[] = "%s: more than 64 KiB, no passphrase file";
inline constexpr char passphrase_zero_byte_format[] = "%s: the passphrase holds a zero byte";
inline constexpr char passphrase_not_text_format[] = "%s: the passphrase is not text in the locale's character set";

// generate, after a key of fewer than 2048 bits was saved.
inline constexpr char weak_key_note[] =
    "Keys of fewer than 2048 bits are weak; --bits 2048 or more is better where the device takes it.";

// Wrong usage: the problem, then where help is; and standard output that could not be written.
inline constexpr char misused_format[] = "%s: %s\n%s: Try '%s --help' for more information.\n";
inline constexpr char output_failed_format[] = "%s: standard output: %s\n";
inline constexpr char missing_command[] = "missing COMMAND";
inline constexpr char missing_file[] = "missing FILE";
inline constexpr char too_many_arguments[] = "too many arguments";
inline constexpr char file_empty[] = "FILE is empty";
inline constexpr char files_and_files0_from[] = "FILE and --files0-from cannot both be given";
inline constexpr char skip_and_only[] = "--skip and --only cannot both be given";
inline constexpr char comment_not_text[] = "--comment takes text in the locale's character set";

}  // namespace qvk::messages
