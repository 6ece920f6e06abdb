// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cerrno>

#include <cstring>
#include <string>
#include <vector>

#include "keylib/cipher.h"
#include "platform/log.h"
#include "platform/text.h"
#include "support.h"
#include "support/without_legacy.h"

namespace qvk {
namespace {

using test::Bytes;
using test::from_hex;
using test::to_hex;

// Drives the cipher layer through CipherState, mostly by turning hex into bytes, keying a state,
// passing the bytes through run and comparing the result as hex. A state carries its chaining from
// call to call, so input may be cut at block borders, but a new direction or a repeat needs a
// freshly keyed state. Other cases expect the process to exit with a message, or keying to fail
// softly when OpenSSL lacks the ciphers. MD5 is checked here too, because passphrase keys are made
// from it.
const std::string plain = "00112233445566778899aabbccddeeff";

// Takes count bytes of in starting at from; the caller must keep from + count within in, as
// nothing here checks it. The state moves on with each call, so successive calls must follow the
// order of the input.
Bytes run(CipherState& st, bool encrypting, const Bytes& in, std::size_t from, std::size_t count) {
  Bytes out(count);
  if (encrypting) {
    cipher_encrypt(st, out.data(), in.data() + from, static_cast<int>(count));
  } else {
    cipher_decrypt(st, out.data(), in.data() + from, static_cast<int>(count));
  }
  return out;
}

// The whole input in one call, and in three calls (0, 8, the rest) on one state.
void expect_both_ways(int number, const Bytes& key, const Bytes& in, const Bytes& out, bool encrypting) {
  CipherState one{};
  cipher_set_key(one, number, key.data(), static_cast<int>(key.size()));
  EXPECT_EQ(to_hex(run(one, encrypting, in, 0, in.size())), to_hex(out)) << (encrypting ? "encrypt" : "decrypt");

  // A second state is keyed from scratch because the first has already chained through the whole
  // input and would start the next block from the wrong value.
  CipherState split{};
  cipher_set_key(split, number, key.data(), static_cast<int>(key.size()));
  // The empty call must leave the chain as it was, or the next block comes out wrong. A 16-byte
  // input is cut into 0, 8 and 8 bytes, an 8-byte one into 0, 8 and 0. Input under 8 bytes would
  // make the unsigned in.size() - 8 wrap.
  Bytes joined = run(split, encrypting, in, 0, 0);
  Bytes first = run(split, encrypting, in, 0, 8);
  Bytes rest = run(split, encrypting, in, 8, in.size() - 8);
  joined.insert(joined.end(), first.begin(), first.end());
  joined.insert(joined.end(), rest.begin(), rest.end());
  EXPECT_EQ(to_hex(joined), to_hex(out)) << (encrypting ? "encrypt" : "decrypt") << " in pieces";
}

TEST(Cipher, NamesAndSupportedMask) {
  const char16_t* expected[] = {u"none", u"idea", u"des", u"3des", u"tss", u"rc4", u"blowfish"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(std::u16string(cipher_name(i)), expected[i]);
  // Bit i stands for cipher number i: 72 = 8 + 64, bits 3 and 6, so 3des and blowfish. Number 0 is
  // not in the mask although it can be keyed.
  EXPECT_EQ(cipher_supported_mask(), 72u);
}


TEST(CipherDeathTest, BadNumbersAndLengthsAreFatal) {
  // The names run from 0 to 6, so 7 and -1 are the nearest numbers outside on either side.
  EXPECT_EXIT(cipher_name(7), testing::ExitedWithCode(1), "cipher_name: bad cipher number: 7");
  EXPECT_EXIT(cipher_name(-1), testing::ExitedWithCode(1), "cipher_name: bad cipher number: -1");
  const unsigned char key[16] = {};
  CipherState st{};
  // Number 1 has a name but cannot be keyed, so cipher_set_key itself ends the process and can say
  // "idea". Number 9 has no name, and the exit comes from cipher_name instead.
  EXPECT_EXIT(cipher_set_key(st, 1, key, 16), testing::ExitedWithCode(1), "cipher_set_key: unknown cipher: idea");
  EXPECT_EXIT(cipher_set_key(st, 9, key, 16), testing::ExitedWithCode(1), "cipher_name: bad cipher number: 9");
  unsigned char in[16] = {}, out[16];
  for (int number : {0, 3, 6}) {
    SCOPED_TRACE(number);
    cipher_set_key(st, number, key, 16);
    EXPECT_EXIT(cipher_encrypt(st, out, in, 12), testing::ExitedWithCode(1), "cipher_encrypt: bad plaintext length 12");
    EXPECT_EXIT(cipher_decrypt(st, out, in, 12), testing::ExitedWithCode(1), "cipher_decrypt: bad ciphertext length 12");
  }
  // Writing the field directly gives a state last keyed for 6 a number that has a name but no bit
  // in the mask. This reaches the checks inside encrypt and decrypt themselves; the length of 8 is
  // valid, so it cannot be what ends the process.
  st.number = 2;
  EXPECT_EXIT(cipher_encrypt(st, out, in, 8), testing::ExitedWithCode(1), "cipher_encrypt: unknown cipher: des");
  EXPECT_EXIT(cipher_decrypt(st, out, in, 8), testing::ExitedWithCode(1), "cipher_decrypt: unknown cipher: des");
}

// All fields but name and number are hex. The plain and cipher texts must be equally long, a
// multiple of 8 bytes and at least 8, since expect_both_ways cuts off a first block of 8.
struct KnownAnswer {
  const char* name;
  int number;
  const char* key;
  const char* plain;
  const char* cipher;
};

// Single DES values: echo PLAIN | xxd -r -p | openssl enc -des-cbc -provider legacy -provider default
//   -K KEY -iv 0000000000000000 -nopad (-d to decrypt). The three-pass values chain such commands:
//   c = enc(K1), m = dec(K2, c), out = enc(K3, m), with K3 = K1 for 16-byte keys.
// Blowfish: the same command with -bf-cbc over the input with the bytes of each 4-byte word
//   reversed, and the output's words reversed again.
// Published Blowfish variable-key vectors (plaintext fedcba9876543210, key prefixes of
//   f0e1d2c3b4a5968778695a4b3c2d1e0f0011223344556677), words reversed by hand.
const KnownAnswer known_answers[] = {
    {"none copies", 0, "00", "00112233445566778899aabbccddeeff", "00112233445566778899aabbccddeeff"},
    {"3des equal halves is single DES", 3, "0123456789abcdef0123456789abcdef", "00112233445566778899aabbccddeeff",
     "cadb6782ee2b4823fc5b6b357742e3a1"},
    {"3des 16-byte key reuses K1 last", 3, "0123456789abcdeffedcba9876543210", "00112233445566778899aabbccddeeff",
     "31a7364cac91ca3932ea394fc893d693"},
    {"3des 24-byte key has its own K3", 3, "0123456789abcdeffedcba987654321089abcdef01234567",
     "00112233445566778899aabbccddeeff", "41153ed6ac30654b3fddeee2c4884507"},
    {"3des takes weak keys without parity checks", 3, "01010101010101010101010101010101",
     "00112233445566778899aabbccddeeff", "74f4ae777aa431e828a4fb55b39da61a"},
    {"blowfish swaps words around big-endian CBC", 6, "000102030405060708090a0b0c0d0e0f",
     "00112233445566778899aabbccddeeff", "e75e078b07c51262b8070ad3a7a4cb9b"},
    {"blowfish 8-byte key", 6, "f0e1d2c3b4a59687", "98badcfe10325476", "4e247ae8825ec82c"},
    {"blowfish 16-byte key", 6, "f0e1d2c3b4a5968778695a4b3c2d1e0f", "98badcfe10325476", "872814935ce13bee"},
    {"blowfish 24-byte key", 6, "f0e1d2c3b4a5968778695a4b3c2d1e0f0011223344556677", "98badcfe10325476",
     "624b040580d052fa"},
};

TEST(Cipher, KnownAnswersInOneCallAndInPieces) {
  for (const KnownAnswer& c : known_answers) {
    SCOPED_TRACE(c.name);
    Bytes key = from_hex(c.key), in = from_hex(c.plain), out = from_hex(c.cipher);
    expect_both_ways(c.number, key, in, out, true);
    // Decryption uses the same row with the texts swapped: the ciphertext goes in and the
    // plaintext must come out.
    expect_both_ways(c.number, key, out, in, false);
  }
}

using CipherWithoutLegacyDeathTest = test::TempFolder;

// Keying a block cipher that OpenSSL cannot give (Blowfish, from the legacy provider) is a
// failure the caller handles; 3DES needs no legacy module and gives its known answers all the
// same; broken invariants stay fatal.
TEST_F(CipherWithoutLegacyDeathTest, KeyingFailsSoftlyAndInvariantsStayFatal) {
  test::FreshChildren fresh;
  const std::filesystem::path empty = folder_ / "no-modules";
  static const unsigned char key[16] = {};
  auto keying = [&] {
    test::hide_legacy_provider(empty);
    CipherState st{};
    errno = 0;
    EXPECT_EQ(cipher_set_key(st, 6, key, 16), 0);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_EQ(cipher_set_passphrase(st, 6, "pw"), 0);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(cipher_set_passphrase(st, 3, "pw"), 1);
    for (const KnownAnswer& c : known_answers) {
      if (c.number != 3) continue;
      SCOPED_TRACE(c.name);
      Bytes k = from_hex(c.key), in = from_hex(c.plain), out = from_hex(c.cipher);
      expect_both_ways(c.number, k, in, out, true);
      expect_both_ways(c.number, k, out, in, false);
    }
    EXPECT_EQ(cipher_set_passphrase(st, 0, "pw"), 1);
    unsigned char in[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[8] = {};
    cipher_encrypt(st, out, in, 8);
    EXPECT_EQ(std::memcmp(in, out, 8), 0);
    EXPECT_EQ(ERR_peek_error(), 0u) << "left in OpenSSL's error queue";
    test::end_child();
  };
  auto bad_number = [&] {
    test::hide_legacy_provider(empty);
    CipherState st{};
    cipher_set_key(st, 9, key, 16);
  };
  auto bad_length = [&] {
    test::hide_legacy_provider(empty);
    CipherState st{};
    cipher_set_key(st, 0, key, 16);
    unsigned char in[16] = {}, out[16];
    cipher_encrypt(st, out, in, 12);
  };
  EXPECT_EXIT(keying(), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(bad_number(), testing::ExitedWithCode(1), "cipher_name: bad cipher number: 9");
  EXPECT_EXIT(bad_length(), testing::ExitedWithCode(1), "cipher_encrypt: bad plaintext length 12");
}

TEST(Cipher, PassphraseKeysWithItsMd5) {
  // Keys: echo -n PASSPHRASE | openssl dgst -md5; ciphertexts as above from that key.
  const struct {
    const char* passphrase;
    int number;
    const char* cipher;
  } cases[] = {
      {"secret", 3, "20a55beebc0fbde0fcab5c0831dfa7f6"},  // K1 5ebe2294ecd0e0f0, K2 8eab7690d2a6ee69
      {"", 3, "a889e2419fcbe201573b3b05978bc015"},        // K1 d41d8cd98f00b204, K2 e9800998ecf8427e
      {"secret", 6, "134f11cc1ff574821e9dee02818a1b92"},
      {"secret", 0, "00112233445566778899aabbccddeeff"},
  };
  Bytes in = from_hex(plain);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.passphrase) + " " + std::to_string(c.number));
    CipherState st{};
    cipher_set_passphrase(st, c.number, c.passphrase);
    EXPECT_EQ(to_hex(run(st, true, in, 0, in.size())), c.cipher);
    CipherState back{};
    cipher_set_passphrase(back, c.number, c.passphrase);
    EXPECT_EQ(to_hex(run(back, false, from_hex(c.cipher), 0, in.size())), plain);
  }
}

// Filled by record_report, a plain function with no argument of the test's own to write to. A test
// that reads it must clear it first.
std::vector<std::u16string> error_reports;

// For WM_REPORT the wparam holds the address of a ReportRecord, so it is dereferenced only after
// the message is checked. Caption and text are copied into one string, which stays valid whatever
// becomes of the record.
std::intptr_t record_report(ReportWindow, std::uint32_t message, std::uintptr_t wparam, std::intptr_t) {
  const auto* r = reinterpret_cast<const ReportRecord*>(wparam);
  if (message == WM_REPORT) error_reports.push_back(std::u16string(r->caption) + u": " + r->text);
  return 0;
}

TEST(Cipher, ShortThreeDesKeyIsReportedAndZeroFilled) {
  // K1 0123456789abcdef, K2 eight zero bytes, K3 = K1, chained with openssl enc as above.
  Bytes key = from_hex("0123456789abcdef");
  CipherState st{};
  // record_report ignores the window it is handed, so the address of any local will do.
  int window = 0;
  error_reports.clear();
  log_set_report_channel({record_report, nullptr});
  log_set_report_window(&window);
  // A short key is reported but still accepted: the call returns 1 and the state is usable, as the
  // encryption at the end shows.
  EXPECT_EQ(cipher_set_key(st, 3, key.data(), 8), 1);
  // Taken back before window goes out of scope, or the log would keep a pointer to a dead local.
  log_set_report_window(nullptr);
  EXPECT_EQ(error_reports, std::vector<std::u16string>{u"Quorvane:ERROR: Key length 8 is insufficient for 3DES."});
  Bytes in = from_hex(plain);
  EXPECT_EQ(to_hex(run(st, true, in, 0, in.size())), "99990b137231dc23ec561f26fddf60b1");
}

TEST(Md5, MatchesOpensslDgst) {
  // echo -n TEXT | openssl dgst -md5
  unsigned char d[16];
  // Both digests are also keys in PassphraseKeysWithItsMd5, where their halves appear as K1 and
  // K2. If this test fails, look here before the cipher.
  md5_digest("", 0, d);
  EXPECT_EQ(to_hex(Bytes(d, d + 16)), "d41d8cd98f00b204e9800998ecf8427e");
  md5_digest("secret", 6, d);
  EXPECT_EQ(to_hex(Bytes(d, d + 16)), "5ebe2294ecd0e0f08eab7690d2a6ee69");
}

}  // namespace
}  // namespace qvk
