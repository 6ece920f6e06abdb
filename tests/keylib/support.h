// SPDX-License-Identifier: BSD-2-Clause
// Helpers shared by the key library's tests.
#pragma once

#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "keylib/rsa.h"
#include "support/files.h"

namespace qvk::test {

using Bytes = std::vector<unsigned char>;

// Each pair of digits becomes one byte: "4f0a" gives 0x4f, 0x0a. A last digit without a partner is
// left out.
inline Bytes from_hex(const std::string& hex) {
  Bytes out;
  // Adding to i instead of subtracting from size() keeps the bound right for an empty string,
  // where the unsigned size() - 1 would wrap around.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string to_hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // The high four bits pick the first digit and the low four the second: 0x4f gives digits[4]
    // and digits[15], "4f".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

inline BignumPtr bn_hex(const char* hex) {
  // BN_hex2bn allocates a number only where the pointer it is given is null; the BignumPtr then
  // takes ownership of it.
  BIGNUM* value = nullptr;
  BN_hex2bn(&value, hex);
  return BignumPtr(value);
}

// A missing number equals nothing, not even another missing one, so comparing two empty keys
// cannot pass by accident.
inline bool same(const BIGNUM* a, const BIGNUM* b) { return a != nullptr && b != nullptr && BN_cmp(a, b) == 0; }

// One part left in the key is enough to make this false, which shows a key that was only half
// cleared or half filled.
inline bool empty(const RsaKey& k) {
  return !k.n && !k.e && !k.d && !k.p && !k.q && !k.dmp1 && !k.dmq1 && !k.iqmp;
}

// A 512-bit key with e = 35 made by
// openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 -pkeyopt rsa_keygen_pubexp:35
// and read back with openssl pkey -text.
inline RsaKey fixed_key() {
  RsaKey k;
  k.n = bn_hex(
      "e72e4263eed65c0aac8e0bbd85fb09539b4d1da624492395736165d397c56ef14f512a9175d8d074cead5fc8f7267aabd829904b366a5e0fd"
      "0fcc363c20ac6f1");
  // 0x23 is 2 * 16 + 3 = 35, the exponent named above.
  k.e = bn_hex("23");
  k.d = bn_hex(
      "3b724b960a371efb6e3327972273c091d77a3ad2f36343aa165adfab702b744c30d4b6f2b45dfbe85d0d7a597ffeedc704a8532f899a98e86"
      "d75fbf3f4b65f67");
  k.p = bn_hex("fa6d405df279c819409adde9dc2ec1c02263805db59650859fd4e71bc84a95d3");
  k.q = bn_hex("ec535ba01b46df6224336d2db76daa73f8fe9389f7ec9e7415b25dcc25a5a1ab");
  // By the usual RSA convention dmp1 is d mod (p - 1), dmq1 is d mod (q - 1) and iqmp is the
  // inverse of q mod p, so no part can be changed alone.
  k.dmp1 = bn_hex("79a2c77e16b02dfda3096478e749e9142df5d0a28b66445e290fa373e4f106f1");
  k.dmq1 = bn_hex("7989f49b7bbe0c7b9d96ca6f48644908716cfb6b86d1760fd0a4dfc8135c7f07");
  k.iqmp = bn_hex("5eceafa0f563bcd00b1b5dc6322e33bf903a6ce7a3bfae732c4f466a9faedc8b");
  return k;
}

// The same modulus in decimal, from bc.
inline constexpr const char* fixed_n_decimal =
    "121079157418109158093328338988386304665988803217299496953094742288145164817597408353786147469626768669542685117028"
    "98581773591703483702511940576451230353137";

// A fresh folder per test, removed with everything in it afterwards.
class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made here and not in a constructor, so that the ASSERT below can end the test before its
    // body runs.
    guard_.emplace("qvk-test-");
    folder_ = guard_->path();
    ASSERT_FALSE(folder_.empty());
  }
  void TearDown() override { guard_.reset(); }

  std::string path(const char* name) const { return (folder_ / name).string(); }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) names.push_back(entry.path().filename());
    // A directory iterator gives names in no particular order; sorting lets tests compare with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The qualified name is needed: inside this class, plain TempFolder means the fixture itself.
  std::optional<qvk::TempFolder> guard_;
  std::filesystem::path folder_;
};

// A file that cannot be opened gives no bytes, just as an empty one does.
inline Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, const Bytes& bytes) {
  // The stream is closed on return, so a test can read the file back right after the call.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace qvk::test
