// SPDX-License-Identifier: BSD-2-Clause
#include "keylib/bufaux.h"

#include <openssl/crypto.h>

#include "platform/log.h"
#include "platform/xmalloc.h"

namespace qvk {

void buffer_put_char(Buffer& buffer, int value) {
  // Only the low eight bits are kept, so 0x1FF is stored as 0xFF.
  unsigned char byte = static_cast<unsigned char>(value);
  buffer_append(buffer, &byte, 1);
}

int buffer_get_char(Buffer& buffer) {
  unsigned char byte;
  buffer_get(buffer, &byte, 1);
  // The byte is unsigned, so the result is 0 to 255 and never negative.
  return byte;
}

void buffer_put_int(Buffer& buffer, std::uint32_t value) {
  unsigned char bytes[4] = {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                            static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
  buffer_append(buffer, bytes, 4);
}

std::uint32_t buffer_get_int(Buffer& buffer) {
  unsigned char b[4];
  buffer_get(buffer, b, 4);
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

void buffer_put_string(Buffer& buffer, const void* data, std::uint32_t length) {
  buffer_put_int(buffer, length);
  buffer_append(buffer, data, length);
}

char* buffer_get_string(Buffer& buffer, std::uint32_t* length_out) {
  std::uint32_t length = buffer_get_int(buffer);
  // Tested before the allocation, so length + 1 cannot wrap. A bad length ends the program here,
  // which is why take_string peeks at it first.
  if (length > buffer_max_string_length) {
    log_fatal("Received packet with bad string length %d", static_cast<int>(length));
  }
  char* text = static_cast<char*>(xmalloc(length + 1));
  buffer_get(buffer, text, length);
  // Zero bytes inside the string are kept as they are; only length_out tells its true length then.
  text[length] = '\0';
  if (length_out != nullptr) *length_out = length;
  return text;
}

void buffer_put_bignum(Buffer& buffer, const BIGNUM* value) {
  int bits = BN_num_bits(value);
  // Rounds up to whole bytes: 1023 bits take 128. Zero has no bits and is stored as the count
  // alone.
  int size = (bits + 7) / 8;
  // identity_save passes the private numbers through here, so the scratch copy is kept in secure
  // memory.
  auto* magnitude = static_cast<unsigned char*>(secure_xmalloc(static_cast<std::size_t>(size)));
  int written = BN_bn2bin(value, magnitude);
  if (written != size) {
    log_fatal("buffer_put_bignum: BN_bn2bin() failed: oi %d != bin_size %d", written, size);
  }
  // Two bytes hold the count, so value must have at most 65535 bits.
  unsigned char count[2] = {static_cast<unsigned char>((bits >> 8) & 0xFF), static_cast<unsigned char>(bits & 0xFF)};
  buffer_append(buffer, count, 2);
  buffer_append(buffer, magnitude, static_cast<std::uint32_t>(size));
  secure_xfree(magnitude, static_cast<std::size_t>(size));
}

int buffer_get_bignum(Buffer& buffer, BIGNUM* value) {
  unsigned char count[2];
  buffer_get(buffer, count, 2);
  std::uint32_t bits = std::uint32_t{count[0]} << 8 | count[1];
  // The count only sets how many bytes are read: 04 00 is 1024 bits, thus 128 bytes. It is not
  // compared with the number's real length.
  std::uint32_t size = (bits + 7) / 8;
  if (buffer_len(buffer) < size) log_fatal("buffer_get_bignum: input buffer too small");
  if (BN_bin2bn(buffer_ptr(buffer), static_cast<int>(size), value) == nullptr) {
    log_fatal("buffer_get_bignum: BN_bin2bn() failed");
  }
  // Consumed only after the conversion, which reads the magnitude straight from the buffer.
  buffer_consume(buffer, size);
  return static_cast<int>(size) + 2;
}

}  // namespace qvk
