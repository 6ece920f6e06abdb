// SPDX-License-Identifier: BSD-2-Clause
// A growable byte queue: writers append at the end, readers take from the front.
#pragma once

#include <cstdint>

namespace qvk {

struct Buffer {
  unsigned char* data;
  std::uint32_t capacity;
  std::uint32_t read_pos;
  std::uint32_t write_pos;
  std::uint32_t written;  // the end of what was ever written: the part to wipe
  bool secret;  // storage from secure_xmalloc
};

void buffer_init(Buffer& buffer);
// The same for a private half: its storage comes from the secure heap while it has room.
void buffer_init_secret(Buffer& buffer);
// Wipes all that was written before releasing it: key material passes through buffers.
void buffer_free(Buffer& buffer);

// Reserves n bytes at the end and counts them as written; valid until the next append.
unsigned char* buffer_append_space(Buffer& buffer, std::uint32_t n);
void buffer_append(Buffer& buffer, const void* data, std::uint32_t n);

std::uint32_t buffer_len(const Buffer& buffer);
unsigned char* buffer_ptr(const Buffer& buffer);

// Reading more than is there is fatal, and nothing is taken then.
void buffer_get(Buffer& buffer, void* dest, std::uint32_t n);
void buffer_consume(Buffer& buffer, std::uint32_t n);

// A buffer, secret or not, that is wiped and released when it goes. errno stays as it was,
// so that the reason of a failure outlives the buffers of the code that met it.
class OwnedBuffer {
 public:
  explicit OwnedBuffer(bool secret = false);
  ~OwnedBuffer();
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
  operator Buffer&() { return buffer_; }
  operator const Buffer&() const { return buffer_; }

 private:
  Buffer buffer_;
};

}  // namespace qvk
