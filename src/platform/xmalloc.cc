#include "platform/xmalloc.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "platform/log.h"

namespace qvk {

void* xmalloc(std::size_t size) {
  // malloc(0) may give null; that is not exhaustion.
  void* block = std::malloc(size ? size : 1);
  if (block == nullptr) log_fatal("xmalloc: out of memory (allocating %d bytes)", static_cast<int>(size));
  return block;
}

void* xrealloc(void* block, std::size_t new_size) {
  if (block == nullptr) log_fatal("xrealloc: NULL pointer given as argument");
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

void wipe_and_free(char* text) {
  OPENSSL_cleanse(text, std::strlen(text));
  xfree(text);
}

std::size_t strlcpy(char* dest, const char* src, std::size_t size) {
  std::size_t len = std::strlen(src);
  if (size != 0) {
    std::size_t n = len < size - 1 ? len : size - 1;
    std::memcpy(dest, src, n);
    dest[n] = '\0';
  }
  return len;
}

std::size_t strlcat(char* dest, const char* src, std::size_t size) {
  std::size_t dlen = 0;
  while (dlen < size && dest[dlen] != '\0') ++dlen;
  std::size_t slen = std::strlen(src);
  if (dlen == size) return size + slen;
  std::size_t room = size - dlen - 1;
  std::size_t n = slen < room ? slen : room;
  std::memcpy(dest + dlen, src, n);
  dest[dlen + n] = '\0';
  return dlen + slen;
}

}  // namespace qvk
