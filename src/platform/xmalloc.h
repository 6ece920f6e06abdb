// SPDX-License-Identifier: BSD-2-Clause
// Memory whose exhaustion is fatal, and the bounded string copies.
#pragma once

#include <cstddef>
#include <memory>

namespace qvk {

void* xmalloc(std::size_t size);
void* xrealloc(void* block, std::size_t new_size);
void xfree(void* block);
char* xstrdup(const char* text);

// Memory for secrets: from OpenSSL's secure heap (protect_process) while it has room, else
// ordinary memory. Exhaustion is fatal; a full secure heap is not. secure_xfree wipes the
// block (size bytes at least) before it releases it.
void* secure_xmalloc(std::size_t size);
void secure_xfree(void* block, std::size_t size);
char* secure_xstrdup(const char* text);
// Whether the secure heap could give one block of size bytes now.
bool secure_heap_has_room(std::size_t size);

// Wipes and releases a text from secure_xmalloc.
void wipe_and_free(char* text);

// Owners of texts: plain ones from xmalloc, and secrets from secure_xmalloc.
struct XFree {
  void operator()(char* text) const { xfree(text); }
};
struct WipeAndFree {
  void operator()(char* text) const { wipe_and_free(text); }
};
using XText = std::unique_ptr<char, XFree>;
using SecretText = std::unique_ptr<char, WipeAndFree>;

std::size_t strlcpy(char* dest, const char* src, std::size_t size);
std::size_t strlcat(char* dest, const char* src, std::size_t size);

}  // namespace qvk
