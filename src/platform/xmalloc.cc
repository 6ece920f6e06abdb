// SPDX-License-Identifier: BSD-2-Clause
#include "platform/xmalloc.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "platform/log.h"

namespace qvk {

// Wraps the C and OpenSSL allocators so that a failed allocation goes to log_fatal instead of back
// to the caller, and adds string copies bounded by the destination's size. The code after each
// null check uses the pointer, so it relies on log_fatal not returning. Blocks from xmalloc go
// back through xfree, those from secure_xmalloc through secure_xfree or wipe_and_free; the two
// families must not be mixed.
void* xmalloc(std::size_t size) {
  // malloc(0) may give null; that is not exhaustion.
  void* block = std::malloc(size ? size : 1);
  if (block == nullptr) log_fatal("xmalloc: out of memory (allocating %d bytes)", static_cast<int>(size));
  return block;
}

void* xrealloc(void* block, std::size_t new_size) {
  if (block == nullptr) log_fatal("xrealloc: NULL pointer given as argument");
  // A size of zero could free the block and return null, which would look like exhaustion.
  void* moved = std::realloc(block, new_size ? new_size : 1);
  if (moved == nullptr) log_fatal("xrealloc: out of memory (new_size %d bytes)", static_cast<int>(new_size));
  return moved;
}

void xfree(void* block) {
  if (block == nullptr) log_fatal("xfree: NULL pointer given as argument");
  std::free(block);
}

char* xstrdup(const char* text) {
  std::size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(xmalloc(size));
  strlcpy(copy, text, size);
  return copy;
}

void* secure_xmalloc(std::size_t size) {
  if (size == 0) size = 1;
  void* block = CRYPTO_secure_malloc_initialized() ? OPENSSL_secure_malloc(size) : nullptr;
  // A full secure heap gives null: ordinary memory then, wiped on release all the same.
  if (block == nullptr) block = OPENSSL_malloc(size);
  if (block == nullptr) log_fatal("xmalloc: out of memory (allocating %d bytes)", static_cast<int>(size));
  return block;
}

void secure_xfree(void* block, std::size_t size) {
  if (block == nullptr) log_fatal("xfree: NULL pointer given as argument");
  // Either kind of block: OpenSSL wipes and releases what it did not give from its heap too.
  OPENSSL_secure_clear_free(block, size);
}

char* secure_xstrdup(const char* text) {
  std::size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(secure_xmalloc(size));
  std::memcpy(copy, text, size);
  return copy;
}

bool secure_heap_has_room(std::size_t size) {
  // Without an initialised secure heap, OpenSSL would serve the request from ordinary memory and
  // the probe would wrongly succeed.
  void* probe = CRYPTO_secure_malloc_initialized() ? OPENSSL_secure_malloc(size) : nullptr;
  if (probe == nullptr) return false;
  OPENSSL_secure_free(probe);
  return true;
}

// The text must be non-null and still terminated, because strlen reads it first.
void wipe_and_free(char* text) { secure_xfree(text, std::strlen(text) + 1); }

std::size_t strlcpy(char* dest, const char* src, std::size_t size) {
  std::size_t len = std::strlen(src);
  if (size != 0) {
    std::size_t n = len < size - 1 ? len : size - 1;
    std::memcpy(dest, src, n);
    dest[n] = '\0';
  }
  // The full source length is returned, so a result of size or more means a cut: "hello" into 4
  // bytes stores "hel" and returns 5.
  return len;
}

std::size_t strlcat(char* dest, const char* src, std::size_t size) {
  std::size_t dlen = 0;
  while (dlen < size && dest[dlen] != '\0') ++dlen;
  std::size_t slen = std::strlen(src);
  // No terminator within size: dest is left unchanged, and room below cannot wrap. Otherwise,
  // "wxyz" onto "abcde" in 8 bytes gives "abcdewx" and returns 9.
  if (dlen == size) return size + slen;
  std::size_t room = size - dlen - 1;
  std::size_t n = slen < room ? slen : room;
  std::memcpy(dest + dlen, src, n);
  dest[dlen + n] = '\0';
  return dlen + slen;
}

}  // namespace qvk
