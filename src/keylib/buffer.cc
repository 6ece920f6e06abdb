// SPDX-License-Identifier: BSD-2-Clause
#include "keylib/buffer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/log.h"
#include "platform/xmalloc.h"

namespace qvk {
namespace {

// Queued bytes lie between read_pos and write_pos: appending moves the second forward, taking
// moves only the first. Both kinds of append get their room from buffer_append_space, which
// rewinds an empty queue, slides the unread bytes down or enlarges the storage. A buffer must be
// started before any other call, and a pointer into it lasts only until the next append.
constexpr std::uint32_t initial_capacity = 4096;
constexpr std::uint32_t growth_headroom = 32768;

void check_available(const Buffer& buffer, std::uint32_t n) {
  if (n > buffer_len(buffer)) log_fatal("buffer_get trying to get more bytes than in buffer");
}

void start(Buffer& buffer, bool secret) {
  buffer.secret = secret;
  buffer.data = static_cast<unsigned char*>(secret ? secure_xmalloc(initial_capacity) : xmalloc(initial_capacity));
  buffer.capacity = initial_capacity;
  buffer.read_pos = 0;
  buffer.write_pos = 0;
  buffer.written = 0;
}

void release(const Buffer& buffer) {
  if (buffer.secret) {
    secure_xfree(buffer.data, buffer.capacity);
    return;
  }
  // Beyond what was written the storage holds nothing of ours.
  OPENSSL_cleanse(buffer.data, buffer.written);
  xfree(buffer.data);
}

// A secret's storage is never left behind by realloc: it is copied and the old one wiped.
void grow(Buffer& buffer, std::uint32_t capacity) {
  if (!buffer.secret) {
    buffer.data = static_cast<unsigned char*>(xrealloc(buffer.data, capacity));
  } else {
    auto* data = static_cast<unsigned char*>(secure_xmalloc(capacity));
    // Bytes already read are copied too, so both positions stay valid in the new storage.
    std::memcpy(data, buffer.data, buffer.write_pos);
    release(buffer);
    buffer.data = data;
  }
  // Set last, because release needs the old capacity to free a secret's old storage.
  buffer.capacity = capacity;
}

}  // namespace

void buffer_init(Buffer& buffer) { start(buffer, false); }

void buffer_init_secret(Buffer& buffer) { start(buffer, true); }

void buffer_free(Buffer& buffer) {
  release(buffer);
  buffer = Buffer{};
}

OwnedBuffer::OwnedBuffer(bool secret) { start(buffer_, secret); }

OwnedBuffer::~OwnedBuffer() {
  int error = errno;
  release(buffer_);
  errno = error;
}

unsigned char* buffer_append_space(Buffer& buffer, std::uint32_t n) {
  // Only the positions rewind; written keeps its high mark, so release still wipes the earlier
  // bytes.
  if (buffer.read_pos == buffer.write_pos) {
    buffer.read_pos = 0;
    buffer.write_pos = 0;
  }
  for (;;) {
    // 64-bit sums: a request near 4 GiB must not wrap into a false fit.
    if (std::uint64_t{buffer.write_pos} + n < buffer.capacity) {
      unsigned char* space = buffer.data + buffer.write_pos;
      buffer.write_pos += n;
      buffer.written = std::max(buffer.written, buffer.write_pos);
      return space;
    }
    // Sliding waits until over half is read, so less than half the capacity is moved. With
    // capacity 4096, read_pos 3000, write_pos 4000 and n 500, 4500 does not fit; 1000 bytes slide
    // down, and the next pass ends at 1500.
    if (buffer.read_pos > buffer.capacity / 2) {
      std::memmove(buffer.data, buffer.data + buffer.read_pos, buffer.write_pos - buffer.read_pos);
      buffer.write_pos -= buffer.read_pos;
      buffer.read_pos = 0;
      continue;
    }
    // The fit test is strict, so 4096 bytes into a fresh buffer already grow it, to 4096 + 4096 +
    // 32768 = 40960.
    std::uint64_t grown = std::uint64_t{buffer.capacity} + n + growth_headroom;
    if (grown > UINT32_MAX) log_fatal("buffer_append_space: len %u not supported", n);
    grow(buffer, static_cast<std::uint32_t>(grown));
  }
}

void buffer_append(Buffer& buffer, const void* data, std::uint32_t n) {
  // data must not point into this buffer, since making room can move or free its storage.
  unsigned char* space = buffer_append_space(buffer, n);
  if (n != 0) std::memcpy(space, data, n);
}

std::uint32_t buffer_len(const Buffer& buffer) { return buffer.write_pos - buffer.read_pos; }

unsigned char* buffer_ptr(const Buffer& buffer) { return buffer.data + buffer.read_pos; }

void buffer_get(Buffer& buffer, void* dest, std::uint32_t n) {
  check_available(buffer, n);
  if (n != 0) std::memcpy(dest, buffer_ptr(buffer), n);
  buffer.read_pos += n;
}

void buffer_consume(Buffer& buffer, std::uint32_t n) {
  check_available(buffer, n);
  buffer.read_pos += n;
}

}  // namespace qvk
