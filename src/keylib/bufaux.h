// SPDX-License-Identifier: BSD-2-Clause
// Typed encodings on a Buffer, all most significant byte first.
#pragma once

#include <openssl/bn.h>

#include <cstdint>

#include "keylib/buffer.h"

namespace qvk {

// Longest string a reader accepts.
inline constexpr std::uint32_t buffer_max_string_length = 262144;

void buffer_put_char(Buffer& buffer, int value);
int buffer_get_char(Buffer& buffer);

void buffer_put_int(Buffer& buffer, std::uint32_t value);
std::uint32_t buffer_get_int(Buffer& buffer);

void buffer_put_string(Buffer& buffer, const void* data, std::uint32_t length);
// A new allocation with a 0 byte after the n bytes, released with xfree.
char* buffer_get_string(Buffer& buffer, std::uint32_t* length_out);

// A 16-bit bit count, then the magnitude without leading zeros; the sign is lost.
void buffer_put_bignum(Buffer& buffer, const BIGNUM* value);
// Overwrites value; returns the bytes taken.
int buffer_get_bignum(Buffer& buffer, BIGNUM* value);

}  // namespace qvk
