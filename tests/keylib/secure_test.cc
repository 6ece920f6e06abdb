// SPDX-License-Identifier: BSD-2-Clause
// Where the key library keeps secrets: OpenSSL's secure heap while it has room, ordinary
// memory when it is full or cannot be had, and no command fails for either. Each case runs
// in a child, which sets up the heap as the programs do.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <vector>

#include "keylib/authfile.h"
#include "keylib/buffer.h"
#include "platform/process.h"
#include "platform/xmalloc.h"
#include "support.h"
#include "support/child.h"

namespace qvk {
namespace {

bool secure(const BignumPtr& n) { return n && BN_get_flags(n.get(), BN_FLG_SECURE) != 0; }

bool private_numbers_secure(const RsaKey& k) {
  return secure(k.d) && secure(k.p) && secure(k.q) && secure(k.dmp1) && secure(k.dmq1) && secure(k.iqmp);
}

bool private_numbers_plain(const RsaKey& k) {
  return k.d && k.p && !secure(k.d) && !secure(k.p) && !secure(k.q) && !secure(k.dmp1) && !secure(k.dmq1) &&
         !secure(k.iqmp);
}

// A passphrase save and load, and a new key: all work, whatever memory they had.
int commands_work(const std::string& id, RsaKey& loaded, RsaKey& generated, bool generate = true) {
  const RsaKey key = test::fixed_key();
  if (identity_save(id.c_str(), "pass phrase", key, "c") != 1) return 10;
  if (identity_load_private(id.c_str(), "pass phrase", loaded, nullptr) != 1) return 11;
  if (!test::same(loaded.d.get(), key.d.get()) || !test::same(loaded.dmp1.get(), key.dmp1.get())) return 12;
  if (identity_load_private(id.c_str(), "wrong", generated, nullptr) != 0) return 13;
  RsaKey pub;
  if (generate && rsa_generate_key(generated, pub, 512) != 1) return 14;
  return 0;
}

using SecureHeap = test::TempFolder;

TEST_F(SecureHeap, PrivateNumbersPassphrasesAndPrivateHalvesLiveInIt) {
  std::string id = path("id");
  std::string ended = run_in_child([&] {
    if (!protect_process()) return child_cannot_test;
    RsaKey loaded, generated;
    if (int failed = commands_work(id, loaded, generated)) return failed;
    if (!private_numbers_secure(loaded)) return 1;
    if (!private_numbers_secure(generated)) return 2;
    if (secure(loaded.n) || secure(loaded.e)) return 3;  // public: no room taken for them
    char* text = secure_xstrdup("pass phrase");
    bool text_secure = CRYPTO_secure_allocated(text);
    wipe_and_free(text);
    if (!text_secure) return 4;
    Buffer b;
    buffer_init_secret(b);
    bool buffer_secure = CRYPTO_secure_allocated(b.data);
    buffer_free(b);
    return buffer_secure ? 0 : 5;
  });
  if (ended == "exit " + std::to_string(child_cannot_test)) GTEST_SKIP() << "the secure heap cannot be locked here";
  EXPECT_EQ(ended, "exit 0");
}

// A secret buffer that outgrows the heap keeps its bytes in ordinary memory.
TEST_F(SecureHeap, SecretBufferGrowingPastItKeepsItsBytes) {
  std::string ended = run_in_child([] {
    protect_process();
    Buffer b;
    buffer_init_secret(b);
    std::vector<unsigned char> bytes(3 * secure_heap_size);
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<unsigned char>(k * 7 + k / 251);
    buffer_append(b, bytes.data(), 100);
    buffer_append(b, bytes.data() + 100, static_cast<std::uint32_t>(bytes.size() - 100));
    bool same = buffer_len(b) == bytes.size() && std::memcmp(buffer_ptr(b), bytes.data(), bytes.size()) == 0;
    buffer_free(b);
    return same ? 0 : 1;
  });
  EXPECT_EQ(ended, "exit 0");
}

TEST_F(SecureHeap, FullHeapFailsNothing) {
  std::string id = path("id");
  std::string ended = run_in_child([&] {
    protect_process();
    if (!CRYPTO_secure_malloc_initialized()) return child_cannot_test;
    // OpenSSL keeps its random generators and its own key generation's numbers there too:
    // those are made before the heap is filled, and no key is generated in it.
    random_stir();
    test::fixed_key();
    std::vector<void*> taken;
    while (void* block = OPENSSL_secure_malloc(16)) taken.push_back(block);
    char* text = secure_xstrdup("pass phrase");  // ordinary memory now
    bool text_plain = !CRYPTO_secure_allocated(text) && std::strcmp(text, "pass phrase") == 0;
    wipe_and_free(text);
    if (!text_plain) return 1;
    RsaKey loaded, generated;
    int failed = commands_work(id, loaded, generated, /*generate=*/false);
    bool plain = private_numbers_plain(loaded);
    for (void* block : taken) OPENSSL_secure_free(block);
    if (failed) return failed;
    return plain ? 0 : 2;
  });
  if (ended == "exit " + std::to_string(child_cannot_test)) GTEST_SKIP() << "no secure heap here";
  EXPECT_EQ(ended, "exit 0");
}

// Without locked memory (a user's lock limit of 0) the heap is not locked; everything works.
TEST_F(SecureHeap, NoLockedMemoryFailsNothing) {
  if (geteuid() == 0) {
    ASSERT_EQ(chown(folder_.c_str(), nobody, nobody), 0);
  }
  std::string id = path("id");
  std::string ended = run_in_child(
      [&] {
        rlimit none{0, 0};
        if (setrlimit(RLIMIT_MEMLOCK, &none) != 0) return child_cannot_test;
        if (protect_process()) return 1;  // it says that nothing is locked
        RsaKey loaded, generated;
        return commands_work(id, loaded, generated);
      },
      {.unprivileged = true});
  EXPECT_EQ(ended, "exit 0");
}

}  // namespace
}  // namespace qvk
