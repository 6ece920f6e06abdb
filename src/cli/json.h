// SPDX-License-Identifier: BSD-2-Clause
// The terminal program's JSON lines: printable ASCII only, so that a line stays one line and
// reads the same in any character set.
#pragma once

#include <string>
#include <string_view>

namespace qvk {

// A JSON string of UTF-8 text, quotes included: every character beyond printable ASCII and
// every control escaped; a byte that is no UTF-8 as U+FFFD.
void append_json_string(std::string& out, std::string_view utf8);

// "name": the display form of stored bytes (decoded from code_page when they are no UTF-8),
// and then "name_base64": the bytes as stored, when they are no UTF-8. Each after a comma
// unless first.
void append_json_bytes(std::string& out, const char* name, std::string_view stored, int code_page, bool first = false);

// The same, or "name": null where there are no bytes (null).
void append_json_optional_bytes(std::string& out, const char* name, const char* stored, int code_page);

// {"file": …, "error": REASON, "errno": "ENOENT"}: a file that failed; errno left out where
// error is 0 or has no name.
std::string json_error_object(std::string_view name, std::string_view reason, int error);

// The display form alone: stored bytes that are no UTF-8 decoded from code_page.
std::string decoded_text(std::string_view stored, int code_page);

}  // namespace qvk
