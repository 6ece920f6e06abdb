// SPDX-License-Identifier: BSD-2-Clause
// Show fingerprint's reading of a file of public key lines.
#include <openssl/bn.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz/support.h"
#include "keylib/fingerprint.h"
#include "keylib/hostfile.h"

using namespace qvk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy, never empty: fmemopen wants a buffer even for no input.
  std::vector<char> copy(data, data + size);
  copy.push_back('\0');
  std::FILE* file = fmemopen(copy.data(), size, "r");
  QVK_FUZZ_CHECK(file != nullptr);
  // Every line is a key, passed over, or blank; each is told once, in order.
  int visits = 0, last_line = 0, zeros_after = -1;
  bool found = for_each_key_line(
      file,
      [&](int line, const BIGNUM* e, const BIGNUM* n, const char* comment) {
        ++visits;
        QVK_FUZZ_CHECK(line > last_line);
        last_line = line;
        QVK_FUZZ_CHECK(e != nullptr && n != nullptr && (comment == nullptr || *comment != '\0'));
        QVK_FUZZ_CHECK(std::strlen(key_fingerprint_text(e, n)) == 47);
        KeyFingerprints both = key_fingerprints(e, n);
        QVK_FUZZ_CHECK(std::strcmp(both.md5, key_fingerprint_text(e, n)) == 0);
      },
      KeyLineReport{[&](int line, PassedOver) {
                      QVK_FUZZ_CHECK(line > last_line);
                      last_line = line;
                    },
                    [&](int lines_before) { zeros_after = lines_before; }});
  QVK_FUZZ_CHECK(found == (visits > 0));
  QVK_FUZZ_CHECK(zeros_after < 0 || (zeros_after >= last_line && size >= 64 * 1024));
  std::fclose(file);
  return 0;
}
