// SPDX-License-Identifier: BSD-2-Clause
// The identity file as a whole, opened without a passphrase and with one.
#include <openssl/bn.h>

#include <cstring>

#include "fuzz/support.h"
#include "keylib/authfile.h"
#include "platform/xmalloc.h"

using namespace qvk;

namespace {

bool empty(const RsaKey& k) { return !k.n && !k.e && !k.d && !k.p && !k.q && !k.dmp1 && !k.dmq1 && !k.iqmp; }
bool complete(const RsaKey& k) { return k.n && k.e && k.d && k.p && k.q && k.dmp1 && k.dmq1 && k.iqmp; }

void load(const char* path, const char* phrase) {
  RsaKey key, public_half;
  key.d.reset(BN_dup(BN_value_one()));  // a failed read must not leave this behind
  char unset;
  char* comment = &unset;
  if (!identity_load_private(path, phrase, key, &comment)) {
    QVK_FUZZ_CHECK(comment == nullptr && empty(key));
    return;
  }
  QVK_FUZZ_CHECK(comment != nullptr && complete(key));
  // Whatever opens whole also opens as a public half, with the same numbers and comment.
  char* public_comment = nullptr;
  QVK_FUZZ_CHECK(identity_load_public(path, public_half, &public_comment) == 1);
  QVK_FUZZ_CHECK(BN_cmp(key.n.get(), public_half.n.get()) == 0 && BN_cmp(key.e.get(), public_half.e.get()) == 0);
  QVK_FUZZ_CHECK(std::strcmp(comment, public_comment) == 0);
  xfree(public_comment);
  xfree(comment);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::InputFile input;
  const char* path = input.hold(data, size);
  load(path, "");
  load(path, fuzz::seed_passphrase);
  return 0;
}
