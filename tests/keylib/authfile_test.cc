// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "keylib/authfile.h"
#include "platform/xmalloc.h"
#include "support.h"
#include "support/identity_reference.h"
#include "support/without_legacy.h"

namespace qvk {
namespace {

using test::Bytes;
using test::from_hex;
using test::identity_file;
using test::private_half;
using test::reference;
using test::header;
using test::u32;
using test::append;
using test::number;


// These tests check the identity file code by writing key files to a temporary folder and loading
// them back. Files come either from identity_save or from identity_file, a builder in the test
// support code, so writer and reader are each held against something other than themselves. Both
// loaders then run on the result: the public one needs only the front of the file, the private one
// also the passphrase and the private half. Failure tests pass in a filled key and a non-null
// comment pointer, so that they can see both being cleared. Tests that hide a provider or lower a
// process limit do it in a child process.
void expect_full_key(const RsaKey& got, const RsaKey& want) {
  EXPECT_TRUE(test::same(got.n.get(), want.n.get()));
  EXPECT_TRUE(test::same(got.e.get(), want.e.get()));
  EXPECT_TRUE(test::same(got.d.get(), want.d.get()));
  EXPECT_TRUE(test::same(got.p.get(), want.p.get()));
  EXPECT_TRUE(test::same(got.q.get(), want.q.get()));
  EXPECT_TRUE(test::same(got.iqmp.get(), want.iqmp.get()));
  EXPECT_TRUE(test::same(got.dmp1.get(), want.dmp1.get()));
  EXPECT_TRUE(test::same(got.dmq1.get(), want.dmq1.get()));
}

// The mask 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits, so
// a regular file compares equal to plain 0600. If stat fails, the test is marked failed and the
// zeroed struct makes the result 0.
mode_t mode_of(const std::string& path) {
  struct stat info{};
  EXPECT_EQ(stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

using IdentityFile = test::TempFolder;

TEST_F(IdentityFile, SavedFileHasTheDocumentedLayout) {
  const RsaKey key = test::fixed_key();
  // The empty passphrase must give cipher 0, a file in the clear, and a non-empty one cipher 3.
  for (const char* passphrase : {"", "secret"}) {
    SCOPED_TRACE(passphrase);
    std::string id = path("id");
    ASSERT_EQ(identity_save(id.c_str(), passphrase, key, "user@host"), 1);
    Bytes file = test::read_bytes(id);
    int cipher = passphrase[0] ? 3 : 0;
    Bytes expected_header = header(cipher, 512, key, "user@host");
    // 42 + n (2 + 64) + e (2 + 1) + comment (4 + 9); private half 4 + d 66 + iqmp 34 + q 34 + p 34 = 172 -> 176.
    ASSERT_EQ(expected_header.size(), 124u);
    ASSERT_EQ(file.size(), 124u + 176u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 124), expected_header);
    // Literal offsets check the header apart from the header() helper: the cipher byte follows the
    // 33 identification bytes, four reserved bytes take 34 to 37, and 38 to 41 hold the bit count,
    // 0x200 = 512.
    EXPECT_EQ(file[33], cipher);
    EXPECT_EQ(Bytes(file.begin() + 38, file.begin() + 42), from_hex("00000200"));

    Bytes secret(file.begin() + 124, file.end());
    // Decryption goes through the reference, not the library, so an error made alike in saving and
    // loading can't hide here.
    if (cipher == 3) secret = reference().des3(passphrase, false, secret);
    // The private half opens with two bytes that are then repeated, as in a b a b. Their values
    // aren't known beforehand, so they are taken from the file and handed to private_half to build
    // the rest of the expected bytes.
    EXPECT_EQ(secret[0], secret[2]);
    EXPECT_EQ(secret[1], secret[3]);
    Bytes expected_secret = private_half(key, secret[0], secret[1]);
    EXPECT_EQ(test::to_hex(secret), test::to_hex(expected_secret));
    EXPECT_EQ(mode_of(id), 0600u);
  }
}

// The private half has room for d, iqmp, q and p only, so dmp1 and dmq1 must be worked out by the
// loader. Comparing all eight numbers covers that step too.
TEST_F(IdentityFile, LoadsBackAllEightNumbersAndTheComment) {
  const RsaKey key = test::fixed_key();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* passphrase;
  };
  // The first case shows that a passphrase is ignored when the file is in the clear. The files
  // built outside cover cipher 6, which identity_save isn't seen to write here.
  const Case cases[] = {
      {"saved without passphrase, opened with another", [&](const std::string& p) { identity_save(p.c_str(), "", key, "c o m"); }, "anything"},
      {"saved with passphrase", [&](const std::string& p) { identity_save(p.c_str(), "pass phrase", key, "c o m"); }, "pass phrase"},
      {"3des file built outside", [&](const std::string& p) { test::write_bytes(p, identity_file(3, "pw", key, "c o m")); }, "pw"},
      {"blowfish file built outside", [&](const std::string& p) { test::write_bytes(p, identity_file(6, "pw", key, "c o m")); }, "pw"},
      {"wrong bit count field is not looked at",
       [&](const std::string& p) {
         Bytes f = identity_file(0, "", key, "c o m");
         // Byte 40 is the third of the big-endian bit count, so 00 00 02 00 becomes 00 00 7F 00:
         // the field says 32512 while n still has 512 bits.
         f[40] = 0x7F;
         test::write_bytes(p, f);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same path, so the later ones also replace a file that is already there.
    std::string id = path("id");
    c.make(id);

    RsaKey full;
    char* comment = nullptr;
    ASSERT_EQ(identity_load_private(id.c_str(), c.passphrase, full, &comment), 1);
    expect_full_key(full, key);
    EXPECT_STREQ(comment, "c o m");
    xfree(comment);

    RsaKey pub;
    ASSERT_EQ(identity_load_public(id.c_str(), pub, &comment), 1);
    EXPECT_TRUE(test::same(pub.n.get(), key.n.get()));
    EXPECT_TRUE(test::same(pub.e.get(), key.e.get()));
    // A public load leaves the six private numbers as null pointers, not as zeros.
    EXPECT_FALSE(pub.d || pub.p || pub.q || pub.iqmp || pub.dmp1 || pub.dmq1);
    EXPECT_STREQ(comment, "c o m");
    xfree(comment);

    // A null comment pointer means that the caller doesn't want the comment, and the load must
    // still succeed.
    RsaKey again;
    EXPECT_EQ(identity_load_private(id.c_str(), c.passphrase, again, nullptr), 1);
    EXPECT_TRUE(test::same(again.d.get(), key.d.get()));
  }
}

TEST_F(IdentityFile, WrongPassphraseIsRefused) {
  const RsaKey key = test::fixed_key();
  for (int cipher : {3, 6}) {
    SCOPED_TRACE(cipher);
    std::string id = path("id");
    test::write_bytes(id, identity_file(cipher, "right", key, "c"));
    // The key starts out filled and the comment pointer non-null, so the checks below pass only if
    // the refused load clears both.
    RsaKey loaded = test::fixed_key();
    char* comment = reinterpret_cast<char*>(1);
    EXPECT_EQ(identity_load_private(id.c_str(), "wrong", loaded, &comment), 0);
    EXPECT_TRUE(test::empty(loaded));
    EXPECT_EQ(comment, nullptr);
  }
}

// The same key with its primes in the other order, as other programs may write it:
// p < q, iqmp = q^-1 mod p for the new order, dmp1 and dmq1 trade places.
RsaKey smaller_prime_first() {
  RsaKey k = test::fixed_key();
  // Swapping the primes leaves n, e and d valid, but iqmp belongs to one order only. With p = 11
  // and q = 3 it is 4, since 3 * 4 = 12 = 1 mod 11; with p = 3 and q = 11 it is 2, since 11 * 2 =
  // 22 = 1 mod 3. Hence it is computed again after the swap.
  std::swap(k.p, k.q);
  std::swap(k.dmp1, k.dmq1);
  BnCtxPtr ctx(BN_CTX_new());
  EXPECT_NE(BN_mod_inverse(k.iqmp.get(), k.q.get(), k.p.get(), ctx.get()), nullptr);
  return k;
}

TEST_F(IdentityFile, SoundKeyWithTheSmallerPrimeFirstLoads) {
  const RsaKey key = smaller_prime_first();
  // The test means nothing unless the swap really put the smaller prime first, so that is checked
  // before any file is written.
  ASSERT_LT(BN_cmp(key.p.get(), key.q.get()), 0);
  for (int cipher : {0, 3}) {
    SCOPED_TRACE(cipher);
    std::string id = path("id");
    test::write_bytes(id, identity_file(cipher, "pw", key, "c"));
    RsaKey full;
    ASSERT_EQ(identity_load_private(id.c_str(), "pw", full, nullptr), 1);
    expect_full_key(full, key);
  }
}

// Toggles the bit, so the value always changes whatever it was before. The callers use bit 77,
// well below the top of these numbers, so their encoded length and the file layout stay the same.
void flip_bit(BignumPtr& v, int bit) {
  if (BN_is_bit_set(v.get(), bit)) BN_clear_bit(v.get(), bit);
  else BN_set_bit(v.get(), bit);
}

// A sound key damaged behind the check bytes: the numbers no longer make a key.
TEST_F(IdentityFile, PrivateHalfWhoseNumbersAreNoKeyIsRefused) {
  struct Damage {
    const char* name;
    std::function<void(RsaKey&)> apply;
  };
  // The damage is done before the file is built, so the check bytes and the padding are right and
  // only the arithmetic can give it away. The last two cases even keep n = p * q; there the
  // mismatch lies in iqmp, which no longer fits the order of the primes.
  const Damage cases[] = {
      {"p = 0", [](RsaKey& k) { BN_zero(k.p.get()); }},
      {"p = 1", [](RsaKey& k) { BN_one(k.p.get()); }},
      {"q = 0", [](RsaKey& k) { BN_zero(k.q.get()); }},
      {"q = 1", [](RsaKey& k) { BN_one(k.q.get()); }},
      {"one bit of n", [](RsaKey& k) { flip_bit(k.n, 77); }},
      {"one bit of d", [](RsaKey& k) { flip_bit(k.d, 77); }},
      {"one bit of iqmp", [](RsaKey& k) { flip_bit(k.iqmp, 77); }},
      {"one bit of q", [](RsaKey& k) { flip_bit(k.q, 77); }},
      {"one bit of p", [](RsaKey& k) { flip_bit(k.p, 77); }},
      {"p and q swapped", [](RsaKey& k) { std::swap(k.p, k.q); }},
      {"iqmp = p^-1 mod q",
       [](RsaKey& k) {
         BnCtxPtr ctx(BN_CTX_new());
         EXPECT_NE(BN_mod_inverse(k.iqmp.get(), k.p.get(), k.q.get(), ctx.get()), nullptr);
       }},
  };
  for (int cipher : {0, 3}) {
    for (const Damage& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", cipher " + std::to_string(cipher));
      RsaKey damaged = test::fixed_key();
      c.apply(damaged);
      std::string id = path("id");
      test::write_bytes(id, identity_file(cipher, "pw", damaged, "c"));
      // The error queue belongs to the thread and outlives a call, so it is emptied first;
      // otherwise an older entry would be blamed on the load below.
      ERR_clear_error();

      RsaKey full = test::fixed_key();
      char* comment = reinterpret_cast<char*>(1);
      EXPECT_EQ(identity_load_private(id.c_str(), "pw", full, &comment), 0);
      EXPECT_TRUE(test::empty(full));
      EXPECT_EQ(comment, nullptr);
      EXPECT_EQ(ERR_peek_error(), 0u) << "left in OpenSSL's error queue";

      RsaKey pub;
      // This holds even for the case with a changed bit in n, because n and e alone give nothing
      // to compare them with.
      EXPECT_EQ(identity_load_public(id.c_str(), pub, nullptr), 1) << "the public half has nothing to check";
    }
  }
}

using IdentityFileWithoutLegacyDeathTest = test::TempFolder;

// Without OpenSSL's legacy provider a Blowfish file cannot be read: a failure told by errno,
// the program going on. 3DES (the default provider's) and files in the clear need it not:
// they read and save as ever.
TEST_F(IdentityFileWithoutLegacyDeathTest, BlowfishFailsWithEnosysAnd3desAndClearOnesWork) {
  test::FreshChildren fresh;
  const RsaKey key = test::fixed_key();
  const std::string des = path("des"), blowfish = path("blowfish"), clear = path("clear"), fresh_file = path("new");
  test::write_bytes(des, identity_file(3, "pw", key, "c"));
  test::write_bytes(blowfish, identity_file(6, "pw", key, "c"));
  test::write_bytes(clear, identity_file(0, "", key, "c"));
  auto child = [&] {
    test::hide_legacy_provider(folder_ / "no-modules");
    RsaKey loaded = test::fixed_key();
    char* comment = reinterpret_cast<char*>(1);
    errno = 0;
    EXPECT_EQ(identity_load_private(blowfish.c_str(), "pw", loaded, &comment), 0);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_TRUE(test::empty(loaded));
    EXPECT_EQ(comment, nullptr);

    for (const std::string& file : {des, clear}) {
      SCOPED_TRACE(file);
      EXPECT_EQ(identity_load_private(file.c_str(), file == des ? "pw" : "", loaded, nullptr), 1);
      expect_full_key(loaded, key);
    }
    EXPECT_EQ(identity_save(fresh_file.c_str(), "pw", key, "c"), 1);
    EXPECT_EQ(identity_load_private(fresh_file.c_str(), "pw", loaded, nullptr), 1);
    expect_full_key(loaded, key);
    EXPECT_EQ(ERR_peek_error(), 0u) << "left in OpenSSL's error queue";
    test::end_child();
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST_F(IdentityFile, CommentOfTheLimitLengthLoads) {
  const RsaKey key = test::fixed_key();
  std::string id = path("id");
  // 262144 is the longest comment accepted; one byte more is among the malformed cases below.
  // Because strlen finds the same length, the text came back whole and terminated.
  std::string big(262144, 'k');
  test::write_bytes(id, identity_file(0, "", key, big));
  RsaKey loaded;
  char* comment = nullptr;
  ASSERT_EQ(identity_load_private(id.c_str(), "", loaded, &comment), 1);
  EXPECT_EQ(std::strlen(comment), 262144u);
  xfree(comment);
}

// Offsets in the base file: n at 42 (66 bytes), e at 108, comment at 111, private half at 116 (176 bytes).
struct Malformed {
  const char* name;
  std::function<void(Bytes&)> damage;
  int public_result;          // asked for the comment
  // A load that isn't asked for the comment can stop after e. Cut to 113 bytes, the file still
  // holds n and e, which end at 111, so this result is 1 while the one with the comment is 0.
  int public_result_no_comment;
  int private_result;
};

void cut(Bytes& f, std::size_t size) { f.resize(size); }
// Overwrites in place and never grows the file, so the bytes from `at` on must already exist. At
// 111 it replaces the comment length in bytes 111 to 114.
void put_u32(Bytes& f, std::size_t at, std::uint32_t v) {
  Bytes b = u32(v);
  std::copy(b.begin(), b.end(), f.begin() + static_cast<std::ptrdiff_t>(at));
}

TEST_F(IdentityFile, MalformedFilesAreRefusedWithoutEndingTheProgram) {
  const RsaKey key = test::fixed_key();
  const Bytes base = identity_file(0, "", key, "c");
  ASSERT_EQ(base.size(), 116u + 176u);
  // A q of 1 takes 3 bytes instead of 34 and moves everything after it, so this file is built
  // whole and not patched from the base.
  RsaKey q_one = test::fixed_key();
  BN_one(q_one.q.get());

  // The three results show how far each loader gets. Damage to the identification, n or the
  // reserved integer stops both (0, 0, 0); damage to the comment stops the public load only when
  // the comment is wanted (0, 1, 0); a bad cipher number or private half stops only the private
  // load (1, 1, 0).
  const Malformed cases[] = {
      {"empty file", [](Bytes& f) { cut(f, 0); }, 0, 0, 0},
      {"identification only", [](Bytes& f) { cut(f, 32); }, 0, 0, 0},
      {"identification of version 1.0", [](Bytes& f) { f[30] = '0'; }, 0, 0, 0},
      {"identification without its zero byte", [](Bytes& f) { f[32] = ' '; }, 0, 0, 0},
      {"33 bytes: identification and nothing else", [](Bytes& f) { cut(f, 33); }, 0, 0, 0},
      {"cut in the reserved integer", [](Bytes& f) { cut(f, 36); }, 0, 0, 0},
      {"cut inside n", [](Bytes& f) { cut(f, 100); }, 0, 0, 0},
      {"bit count of n past the end", [](Bytes& f) { f[42] = 0xFF, f[43] = 0xFF; }, 0, 0, 0},
      {"cut inside the comment length", [](Bytes& f) { cut(f, 113); }, 0, 1, 0},
      {"comment one byte over the limit, all there",
       [&](Bytes& f) { f = identity_file(0, "", key, std::string(262145, 'k')); }, 0, 1, 0},
      {"comment length with the top bit set", [](Bytes& f) { put_u32(f, 111, 0x80000001); }, 0, 1, 0},
      {"comment longer than the file", [](Bytes& f) { put_u32(f, 111, 1000); }, 0, 1, 0},
      {"cipher number 7", [](Bytes& f) { f[33] = 7; }, 1, 1, 0},
      {"cipher number 255", [](Bytes& f) { f[33] = 255; }, 1, 1, 0},
      {"cipher idea", [](Bytes& f) { f[33] = 1; }, 1, 1, 0},
      {"encrypted part of 12 bytes", [](Bytes& f) { cut(f, 116 + 12); }, 1, 1, 0},
      {"encrypted part one byte short", [](Bytes& f) { cut(f, 116 + 175); }, 1, 1, 0},
      {"no encrypted part", [](Bytes& f) { cut(f, 116); }, 1, 1, 0},
      {"d's bit count past the end", [](Bytes& f) { f[120] = 0xFF, f[121] = 0xFF; }, 1, 1, 0},
      {"check bytes differ", [](Bytes& f) { f[118] ^= 1; }, 1, 1, 0},
      {"q of 1", [&](Bytes& f) { f = identity_file(0, "", q_one, "c"); }, 1, 1, 0},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages its own copy, so no damage carries over to the next one.
    Bytes file = base;
    c.damage(file);
    std::string id = path("id");
    test::write_bytes(id, file);
    ERR_clear_error();

    RsaKey pub = test::fixed_key();
    char* comment = reinterpret_cast<char*>(1);
    EXPECT_EQ(identity_load_public(id.c_str(), pub, &comment), c.public_result);
    if (c.public_result == 0) {
      EXPECT_TRUE(test::empty(pub));
      EXPECT_EQ(comment, nullptr);
    } else {
      xfree(comment);
    }
    RsaKey bare;
    EXPECT_EQ(identity_load_public(id.c_str(), bare, nullptr), c.public_result_no_comment);

    RsaKey full = test::fixed_key();
    comment = reinterpret_cast<char*>(1);
    EXPECT_EQ(identity_load_private(id.c_str(), "", full, &comment), c.private_result);
    // Checked without a condition because private_result is 0 in every case. A case that loads
    // would need its own branch, as the public load has above.
    EXPECT_TRUE(test::empty(full));
    EXPECT_EQ(comment, nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u) << "left in OpenSSL's error queue";
  }
}

TEST_F(IdentityFile, FilesThatCannotBeReadWholeAreRefused) {
  mkdir(path("folder").c_str(), 0700);
  std::string huge = path("huge");
  test::write_bytes(huge, identity_file(0, "", test::fixed_key(), "c"));
  // Stretches a valid file to 2 GiB, one byte more than a signed 32-bit size can hold. The key at
  // its start is sound, so the refusal can only come from the size.
  ASSERT_EQ(truncate(huge.c_str(), 0x80000000LL), 0);  // sparse: no disk used
  // The three names fail at different points: "missing" can't be opened, "folder" can be opened
  // for reading but gives no bytes, and "huge" is too large.
  for (const char* name : {"missing", "folder", "huge"}) {
    SCOPED_TRACE(name);
    RsaKey key = test::fixed_key();
    char* comment = reinterpret_cast<char*>(1);
    EXPECT_EQ(identity_load_private(path(name).c_str(), "", key, &comment), 0);
    EXPECT_TRUE(test::empty(key));
    EXPECT_EQ(comment, nullptr);
    EXPECT_EQ(identity_load_public(path(name).c_str(), key, nullptr), 0);
  }
}

// Up to 1 MiB a file is read (what follows the key is passed over); one byte block more and
// it is refused whole, with the right passphrase too.
TEST_F(IdentityFile, FilesUpToOneMebibyteAreReadAndLargerOnesRefused) {
  const RsaKey key = test::fixed_key();
  for (int cipher : {0, 3}) {
    // The sizes are 1048576 and 1048584. The step is 8, a whole cipher block, so the larger
    // encrypted file is refused for its size and not for a broken block.
    for (std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 8}) {
      SCOPED_TRACE(testing::Message() << "cipher " << cipher << ", " << size << " bytes");
      std::string id = path("id");
      // The header is 42 + 66 + 3 + 4 + 5 = 120 bytes. As 120 and both sizes divide by 8, the
      // encrypted part is whole blocks after the zeros are added too.
      Bytes file = identity_file(cipher, "right", key, "ccccc");  // a header of 120 bytes keeps blocks whole
      ASSERT_EQ(file.size() % 8, 0u);
      file.resize(size, 0);
      test::write_bytes(id, file);
      bool within = size <= (1u << 20);
      RsaKey loaded;
      EXPECT_EQ(identity_load_public(id.c_str(), loaded, nullptr), within ? 1 : 0);
      EXPECT_EQ(identity_load_private(id.c_str(), cipher ? "right" : "", loaded, nullptr), within ? 1 : 0);
      if (within) {
        EXPECT_TRUE(test::same(loaded.d.get(), key.d.get()));
      }
    }
  }
}

// One reading serves both halves: what the path holds afterwards is not looked at, and a file
// that could not be read gives its reason to both loaders.
TEST_F(IdentityFile, AnImageGivesBothHalvesOfTheOneReading) {
  const RsaKey key = test::fixed_key();
  std::string id = path("id");
  test::write_bytes(id, identity_file(3, "right", key, "read"));
  IdentityImage image;
  ASSERT_EQ(image.read(id.c_str()), 1);
  test::write_bytes(id, Bytes{'x'});
  RsaKey pub, full;
  char* comment = nullptr;
  EXPECT_EQ(identity_load_public(image, pub, nullptr), 1);
  EXPECT_TRUE(test::same(pub.n.get(), key.n.get()));
  const char* forms[] = {"wrong", "right"};
  std::size_t opened = 9;
  ASSERT_EQ(identity_load_private_forms(image, forms, 2, full, &comment, &opened), 1);
  EXPECT_EQ(opened, 1u);
  EXPECT_STREQ(comment, "read");
  xfree(comment);
  expect_full_key(full, key);

  Bytes large = identity_file(0, "", key, "c");
  large.resize((std::size_t{1} << 20) + 8, 0);
  test::write_bytes(path("large"), large);
  const struct {
    std::string file;
    int error;
  } unread[] = {{path("missing"), ENOENT}, {path("large"), EFBIG}};
  for (const auto& c : unread) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(image.read(c.file.c_str()), 0);
    errno = 0;
    EXPECT_EQ(identity_load_public(image, pub, nullptr), 0);
    EXPECT_EQ(errno, c.error);
    EXPECT_FALSE(pub.n) << "the earlier reading's key is not given again";
    errno = 0;
    const char* empty = "";
    EXPECT_EQ(identity_load_private_forms(image, &empty, 1, full, nullptr, nullptr), 0);
    EXPECT_EQ(errno, c.error);
  }
}

TEST_F(IdentityFile, SavingIntoAMissingFolderCreatesNothing) {
  std::string id = path("missing/id");
  errno = 0;
  EXPECT_EQ(identity_save(id.c_str(), "pw", test::fixed_key(), "c"), 0);
  EXPECT_EQ(errno, ENOENT);
  // Neither the missing folder nor a stray file beside it may appear.
  EXPECT_TRUE(entries().empty());
}

TEST_F(IdentityFile, SavingOverAFolderFailsWithTheSystemsError) {
  std::string id = path("id");
  ASSERT_EQ(mkdir(id.c_str(), 0700), 0);
  errno = 0;
  EXPECT_EQ(identity_save(id.c_str(), "pw", test::fixed_key(), "c"), 0);
  EXPECT_EQ(errno, EISDIR);
  // Only the folder itself is left: a partly written or temporary file would show up as a second
  // entry.
  EXPECT_EQ(entries(), std::vector<std::string>{"id"});
  EXPECT_TRUE(std::filesystem::is_empty(id));
}

// In a child: a save that meets the file size limit after 100 of its 300 bytes.
[[noreturn]] void save_under_file_size_limit(const std::string& id, const RsaKey& key) {
  // By default SIGXFSZ kills the process. Ignored, it lets the write that crosses the limit fail
  // with EFBIG, which is the error path under test.
  std::signal(SIGXFSZ, SIG_IGN);
  // The hard limit is lowered along with the soft one, and an ordinary process can't raise it
  // again. That is why this runs in a child and not in the test program.
  rlimit limit{100, 100};
  setrlimit(RLIMIT_FSIZE, &limit);
  errno = 0;
  int result = identity_save(id.c_str(), "pw", key, "new");
  // _exit ends the child without running exit handlers or flushing the parent's copied output.
  // Status 2 covers both a save that succeeded and one that failed with another errno.
  _exit(result == 0 && errno == EFBIG ? 0 : 2);
}

TEST_F(IdentityFile, WriteFailingMidwayLeavesThePreviousFileAsItWas) {
  const RsaKey key = test::fixed_key();
  std::string id = path("id");
  ASSERT_EQ(identity_save(id.c_str(), "", key, "old"), 1);
  Bytes before = test::read_bytes(id);
  EXPECT_EXIT(save_under_file_size_limit(id, key), testing::ExitedWithCode(0), "");
  // The bytes on disk must be those of the first save, and the folder must hold no second file: a
  // failed save may not touch the old key or leave its own remains.
  EXPECT_EQ(test::read_bytes(id), before);
  EXPECT_EQ(entries(), std::vector<std::string>{"id"});
}

TEST_F(IdentityFile, ReplacedFileIsPrivateWhateverTheUmaskAndOldMode) {
  const RsaKey key = test::fixed_key();
  std::string id = path("id");
  test::write_bytes(id, {1, 2, 3});
  chmod(id.c_str(), 0644);
  // With a umask of 0 nothing is taken off the mode asked for, so 0600 has to come from the save
  // itself. The old 0644 likewise shows up if the mode of the replaced file is kept.
  mode_t old_mask = umask(0);
  int result = identity_save(id.c_str(), "", key, "new");
  // The umask holds for the whole process, so it is restored before the ASSERT, which may leave
  // the test early.
  umask(old_mask);
  ASSERT_EQ(result, 1);
  EXPECT_EQ(mode_of(id), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"id"});
  char* comment = nullptr;
  RsaKey loaded;
  ASSERT_EQ(identity_load_public(id.c_str(), loaded, &comment), 1);
  EXPECT_STREQ(comment, "new");
  xfree(comment);
}

}  // namespace
}  // namespace qvk

namespace qvk {
namespace {

// The first block of the private half as a wrong passphrase decrypts it: two-key EDE, which the
// file's three CBC passes are on one block from zero IVs, computed with OpenSSL directly.
class FirstBlock {
 public:
  // The digest and cipher are fetched once and kept, because checks may run millions of times. The
  // object owns them and the context, and frees all three in its destructor.
  FirstBlock() : md_(EVP_MD_fetch(nullptr, "MD5", nullptr)), cipher_(EVP_CIPHER_fetch(nullptr, "DES-EDE-ECB", nullptr)) {}
  ~FirstBlock() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(cipher_);
    EVP_MD_free(md_);
  }
  // The 16 bytes of the passphrase's MD5 are the two DES keys. Decrypting the first 8 bytes is
  // enough, since the four check bytes are all in that block; `block` must point to at least 8
  // readable bytes.
  bool checks(const std::string& passphrase, const unsigned char* block) {
    unsigned char key[16], out[16];
    int n = 0;
    EVP_Digest(passphrase.data(), passphrase.size(), key, nullptr, md_, nullptr);
    EVP_CipherInit_ex2(ctx_, cipher_, key, nullptr, 0, nullptr);
    // With padding on, a decrypting update holds back the last block, and `out` would stay
    // unwritten for this single block.
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
    EVP_CipherUpdate(ctx_, out, &n, block, 8);
    // Two byte pairs must agree, so a random block passes with a chance of 1 in 256 * 256.
    return out[0] == out[2] && out[1] == out[3];
  }

 private:
  EVP_MD* md_;
  EVP_CIPHER* cipher_;
  EVP_CIPHER_CTX* ctx_ = EVP_CIPHER_CTX_new();
};

using IdentityForms = test::TempFolder;

TEST_F(IdentityForms, TheFirstFormThatOpensCountsAndAChanceMatchOfTheCheckBytesGoesOn) {
  const RsaKey key = test::fixed_key();
  Bytes file = identity_file(3, "right", key, "c");
  // The header length is the offset of the private half: 42 + 66 + 3 + 4 + 1 = 116.
  std::size_t at = header(3, 512, key, "c").size();
  // A wrong passphrase whose check bytes match by chance (1 in 65536): the numbers it gives
  // make no key.
  FirstBlock first;
  std::string chance;
  // With 4194304 tries at 1 in 65536 some 64 matches are to be expected, so running out is all but
  // impossible. The loop stops at the first.
  for (int k = 0; k < (1 << 22) && chance.empty(); ++k)
    if (first.checks("wrong " + std::to_string(k), file.data() + at)) chance = "wrong " + std::to_string(k);
  ASSERT_FALSE(chance.empty());
  // The file's own cipher, by the reference, agrees.
  Bytes block = reference().des3(chance, false, Bytes(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at) + 8));
  ASSERT_TRUE(block[0] == block[2] && block[1] == block[3]);
  std::string id = path("id");
  test::write_bytes(id, file);

  struct Case {
    std::vector<const char*> forms;
    int result;
    // Index of the form that opened the file, counted from 0. It is looked at only when result is
    // 1.
    std::size_t opened;
  };
  // In the first case the chance match must be dropped once its numbers fail, and "right" tried
  // next. The second expects 1 and not 2, so the first form that opens wins over a later equal
  // one. An empty list is a plain failure.
  for (const Case& c : {Case{{chance.c_str(), "right"}, 1, 1}, Case{{"other", "right", "right"}, 1, 1},
                        Case{{"right", chance.c_str()}, 1, 0}, Case{{chance.c_str()}, 0, 0},
                        Case{{"other", chance.c_str(), "more"}, 0, 0}, Case{{}, 0, 0}}) {
    SCOPED_TRACE(c.forms.size());
    RsaKey got;
    char* comment = nullptr;
    std::size_t opened = 99;
    ASSERT_EQ(identity_load_private_forms(id.c_str(), c.forms.data(), c.forms.size(), got, &comment, &opened), c.result);
    // Ownership passes on before the branch, so neither the `continue` nor the end of the loop
    // body needs an xfree.
    XText owned(comment);
    if (c.result == 0) {
      EXPECT_TRUE(test::empty(got));
      EXPECT_EQ(comment, nullptr);
      EXPECT_EQ(opened, 99u) << "opened is set only when a form opened the file";
      continue;
    }
    EXPECT_EQ(opened, c.opened);
    EXPECT_STREQ(comment, "c");
    expect_full_key(got, key);
  }
}

}  // namespace
}  // namespace qvk
