// Memory whose exhaustion is fatal, and the bounded string copies.
#pragma once

#include <cstddef>
#include <memory>

namespace qvk {

void* xmalloc(std::size_t size);
void* xrealloc(void* block, std::size_t new_size);
void xfree(void* block);
char* xstrdup(const char* text);

// Overwrites a text's bytes up to its terminator, then releases it.
void wipe_and_free(char* text);

// Owners of texts from xmalloc: plain ones, and secrets wiped before they go.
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
