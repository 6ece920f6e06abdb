// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "keylib/fingerprint.h"
#include "support.h"

namespace qvk {
namespace {

TEST(Fingerprint, IsMd5OfModulusThenExponentInColonHex) {
  // echo -n N_HEX E_HEX | xxd -r -p | openssl dgst -md5, colons put in by hand.
  const struct {
    const char* n;
    const char* e;
    const char* text;
  } cases[] = {
      {"e72e4263eed65c0aac8e0bbd85fb09539b4d1da624492395736165d397c56ef14f512a9175d8d074cead5fc8f7267aabd829904b366a"
       "5e0fd0fcc363c20ac6f1",
       "23", "7f:fb:34:b1:66:9f:51:61:23:11:34:b6:41:ad:a7:77"},
      {"36e309513c29d088aaf828cdcec85a6a6c68d9cc22a57914c174db1cd443fd5569ed5fed7a28f92b24476114baa7921269979cf2ffd3"
       "6babf59fe7b0d713a9cf02173559ecc20b5890c578acd23c1d8f307117413bdb8f7c060765fbb790cd2217a50b5d85a1e21ef4faf2f9"
       "36f74a07f82b69d9beb751cb173dd2d4ab7de2c4",
       "10001", "8a:c3:29:e2:c1:7a:0a:2a:e5:97:cc:1e:ea:38:4d:be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    BignumPtr n = test::bn_hex(c.n), e = test::bn_hex(c.e);
    const char* text = key_fingerprint_text(e.get(), n.get());
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(std::strlen(text), 47u);
  }
}

// A modulus longer than any key line's goes through the heap rather than the stack.
TEST(Fingerprint, OutsizeModulus) {
  // Bytes (7i + 1) mod 256 for i < 1100, then 0x23, through openssl dgst -md5.
  std::string hex;
  for (int i = 0; i < 1100; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", (i * 7 + 1) & 0xFF);
    hex += pair;
  }
  BignumPtr n = test::bn_hex(hex.c_str()), e = test::bn_hex("23");
  EXPECT_STREQ(key_fingerprint_text(e.get(), n.get()), "55:f3:b3:32:c2:a1:65:d4:42:fb:d2:04:f9:fe:0d:3f");
}

// "SHA256:" and the digest in base64 without its padding; the second case takes the heap.
TEST(Fingerprint, Sha256IsUnpaddedBase64OfModulusThenExponent) {
  std::string outsize;
  for (int i = 0; i < 1100; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", (i * 7 + 1) & 0xFF);
    outsize += pair;
  }
  const struct {
    std::string n, e, text;
  } cases[] = {
      // "ab" then "c": the FIPS 180-2 vector SHA-256("abc"), ba7816bf...f20015ad, in base64.
      {"6162", "63", "SHA256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0"},
      // The bytes of OutsizeModulus through openssl dgst -sha256 -binary | openssl base64 -A.
      {outsize, "23", "SHA256:/zTLC31NejdX0MqB4nORm/THeN1WcWvNR7mAyGgZ0C4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    BignumPtr n = test::bn_hex(c.n.c_str()), e = test::bn_hex(c.e.c_str());
    EXPECT_STREQ(key_fingerprint_text(e.get(), n.get(), FingerprintHash::sha256), c.text.c_str());
  }
}

}  // namespace
}  // namespace qvk
