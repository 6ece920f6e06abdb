// SPDX-License-Identifier: BSD-2-Clause
#include "cli/json.h"

#include <openssl/evp.h>

#include <cstring>

#include "platform/codepage.h"
#include "platform/text.h"

namespace qvk {
namespace {

// Builds JSON text by appending to the caller's string. Values go through append_json_string,
// which escapes them; append_json_bytes first turns stored bytes into UTF-8, by way of the code
// page where needed, and then adds a base64 copy so that the original bytes are not lost.
// json_error_object joins both kinds of member into one whole object.
void append_unit(std::string& out, unsigned unit) {
  static const char hex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[unit >> shift & 15];
}

bool ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

void append_json_string(std::string& out, std::string_view utf8) {
  out += '"';
  for (std::size_t at = 0; at < utf8.size();) {
    // Printable ASCII but the two that need a backslash goes as a run.
    std::size_t run = at;
    while (run < utf8.size() && utf8[run] >= 0x20 && utf8[run] < 0x7F && utf8[run] != '"' && utf8[run] != '\\') ++run;
    out.append(utf8.data() + at, run - at);
    at = run;
    if (at == utf8.size()) break;
    char32_t c = next_code_point(utf8, at);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c >= 0x10000) {
          append_unit(out, 0xD800 + ((c - 0x10000) >> 10));
          append_unit(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
          append_unit(out, static_cast<unsigned>(c));
        }
    }
  }
  out += '"';
}

std::string json_error_object(std::string_view name, std::string_view reason, int error) {
  std::string text = "{";
  append_json_bytes(text, "file", name, locale_code_page(), true);
  text += ",\"error\":";
  append_json_string(text, reason);
  if (const char* code = error != 0 ? strerrorname_np(error) : nullptr) text += std::string(",\"errno\":\"") + code + "\"";
  return text + "}";
}

std::string decoded_text(std::string_view stored, int code_page) {
  std::string bytes(stored);
  if (ascii(stored) || is_utf8(bytes.c_str())) return bytes;
  return readable_text(bytes.c_str(), code_page);
}

void append_json_bytes(std::string& out, const char* name, std::string_view stored, int code_page, bool first) {
  if (!first) out += ',';
  out += '"';
  // The name goes in unescaped, so it must hold no quote, backslash or control.
  out += name;
  out += "\":";
  if (ascii(stored)) {
    append_json_string(out, stored);
    return;
  }
  std::string bytes(stored);
  if (is_utf8(bytes.c_str())) {
    append_json_string(out, bytes);
    return;
  }
  append_json_string(out, readable_text(bytes.c_str(), code_page));
  out += ",\"";
  out += name;
  out += "_base64\":\"";
  // Four characters for each three bytes begun, plus the zero byte that EVP_EncodeBlock writes but
  // does not count: 4 bytes need room for 9, and 8 are appended.
  std::string encoded(4 * ((stored.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                               reinterpret_cast<const unsigned char*>(stored.data()), static_cast<int>(stored.size()));
  out.append(encoded.data(), static_cast<std::size_t>(length));
  out += '"';
}

// Null and empty differ: an empty string still gives a pair of quotes. The comma is written in
// both cases, so this cannot be an object's first member.
void append_json_optional_bytes(std::string& out, const char* name, const char* stored, int code_page) {
  if (stored != nullptr) {
    append_json_bytes(out, name, stored, code_page);
    return;
  }
  out += ",\"";
  out += name;
  out += "\":null";
}

}  // namespace qvk
