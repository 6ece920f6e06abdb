// SPDX-License-Identifier: BSD-2-Clause
// Every fixed text of the terminal program's own messages, in one place; the dialog's texts,
// which its commands show on the terminal too, stay in app/texts.h. The 8-bit formats are
// composed into a message (show_box_format) and take 8-bit arguments.
#pragma once

#include <cstring>

#include "app/texts.h"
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

}  // namespace qvk::messages
