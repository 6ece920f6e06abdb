// SPDX-License-Identifier: BSD-2-Clause
// One of each kind of character that a comment must not hold, and neighbours that it may.
#pragma once

#include <string>

namespace qvk::test {

// Pairs code points with labels, so that a table-driven test can name the case that failed, and
// encodes a code point by hand as UTF-8 or UTF-16 text to be put into a comment.
struct CharacterCase {
  const char* name;
  char32_t code;
};

// NUL is left out: it ends a text before any check could see it.
inline constexpr CharacterCase control_characters[] = {
    {"C0 SOH", 0x01},          {"C0 tab", 0x09},          {"C0 line feed", 0x0A},    {"C0 carriage return", 0x0D},
    {"C0 escape", 0x1B},       {"C0 unit separator", 0x1F}, {"DEL", 0x7F},           {"C1 first", 0x80},
    {"C1 next line", 0x85},    {"C1 last", 0x9F},         {"line separator", 0x2028}, {"paragraph separator", 0x2029},
    {"left-to-right embedding", 0x202A}, {"right-to-left override", 0x202E}, {"left-to-right isolate", 0x2066},
    {"pop directional isolate", 0x2069},
};

// Nearly all sit directly beside a refused code point, to catch a range that is one too wide: 0x20
// follows 0x1F, 0x7E precedes DEL, 0xA0 follows 0x9F, 0x206A follows 0x2069. The emoji lies beyond
// 0xFFFF and needs four UTF-8 bytes.
inline constexpr CharacterCase allowed_neighbours[] = {
    {"space", 0x20},         {"tilde", 0x7E},        {"no-break space", 0xA0}, {"hyphenation point", 0x2027},
    {"narrow no-break space", 0x202F}, {"U+2065", 0x2065}, {"inhibit symmetric swapping", 0x206A},
    {"key emoji", 0x1F511},
};

inline std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+2028 becomes E2 80 A8.
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

inline std::u16string utf16(char32_t c) {
  if (c < 0x10000) return std::u16string(1, static_cast<char16_t>(c));
  // What is left fits 20 bits, ten for each surrogate: U+1F511 leaves 0xF511, which gives D83D
  // DD11.
  c -= 0x10000;
  return {static_cast<char16_t>(0xD800 + (c >> 10)), static_cast<char16_t>(0xDC00 + (c & 0x3FF))};
}

}  // namespace qvk::test
