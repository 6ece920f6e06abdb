// SPDX-License-Identifier: BSD-2-Clause
// The identity file's public half, read with and without its comment, and with its lock.
#include <openssl/bn.h>

#include <cstring>

#include "fuzz/support.h"
#include "keylib/authfile.h"
#include "keylib/fingerprint.h"
#include "platform/xmalloc.h"

using namespace qvk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::InputFile input;
  const char* path = input.hold(data, size);

  RsaKey with_comment, without_comment;
  without_comment.n.reset(BN_dup(BN_value_one()));  // a failed read must not leave this behind
  char unset;
  char* comment = &unset;
  int read_with = identity_load_public(path, with_comment, &comment);
  int read_without = identity_load_public(path, without_comment, nullptr);
  RsaKey with_lock;
  IdentityLock lock;
  int read_lock = identity_load_public(path, with_lock, nullptr, lock);
  // The lock needs the comment read past, as the comment does.
  QVK_FUZZ_CHECK(read_lock == read_with);
  if (read_lock) QVK_FUZZ_CHECK(lock.cipher >= 0 && lock.cipher < 256 && lock.passphrase >= -1 && lock.passphrase <= 1);

  if (!read_without) QVK_FUZZ_CHECK(!without_comment.n && !without_comment.e);
  if (!read_with) {
    QVK_FUZZ_CHECK(comment == nullptr && !with_comment.n && !with_comment.e);
    return 0;
  }
  // The comment comes after the numbers: a file that gives both gives the numbers alone.
  QVK_FUZZ_CHECK(read_without == 1 && comment != nullptr);
  QVK_FUZZ_CHECK(BN_cmp(with_comment.n.get(), without_comment.n.get()) == 0);
  QVK_FUZZ_CHECK(BN_cmp(with_comment.e.get(), without_comment.e.get()) == 0);
  QVK_FUZZ_CHECK(!with_comment.d && !with_comment.p && !with_comment.q);
  // Show fingerprint's use of what was read.
  QVK_FUZZ_CHECK(std::strlen(key_fingerprint_text(with_comment.e.get(), with_comment.n.get())) == 47);
  QVK_FUZZ_CHECK(std::strlen(key_fingerprint_text(with_comment.e.get(), with_comment.n.get(), FingerprintHash::sha256)) ==
                 50);
  xfree(comment);
  return 0;
}
