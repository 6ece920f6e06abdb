// SPDX-License-Identifier: BSD-2-Clause
// Identity files built straight from the documented layout with OpenSSL's own ciphers,
// in a library context of the tests' own: an outside construction to check the tool against.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keylib/authfile.h"
#include "keylib/rsa.h"

namespace qvk::test {

using Bytes = std::vector<unsigned char>;

inline void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

inline Bytes u32(std::uint32_t v) {
  return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
          static_cast<unsigned char>(v)};
}

inline Bytes number(const BIGNUM* v) {
  int bits = BN_num_bits(v);
  Bytes out{static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
  Bytes magnitude(static_cast<std::size_t>(BN_num_bytes(v)));
  BN_bn2bin(v, magnitude.data());
  append(out, magnitude);
  return out;
}

inline Bytes header(int cipher, std::uint32_t bits, const RsaKey& k, const std::string& comment) {
  Bytes out(identity_identification, identity_identification + 33);
  out.push_back(static_cast<unsigned char>(cipher));
  append(out, u32(0));
  append(out, u32(bits));
  append(out, number(k.n.get()));
  append(out, number(k.e.get()));
  append(out, u32(static_cast<std::uint32_t>(comment.size())));
  out.insert(out.end(), comment.begin(), comment.end());
  return out;
}

inline Bytes private_half(const RsaKey& k, unsigned char c0, unsigned char c1) {
  Bytes out{c0, c1, c0, c1};
  for (const BIGNUM* v : {k.d.get(), k.iqmp.get(), k.q.get(), k.p.get()}) append(out, number(v));
  while (out.size() % 8 != 0) out.push_back(0);
  return out;
}

// The file format's ciphers built straight from OpenSSL in a context of the test's
// own, so that the library's files are checked against an outside construction.
class Reference {
 public:
  Reference()
      : lib_(OSSL_LIB_CTX_new()), default_(OSSL_PROVIDER_load(lib_, "default")), legacy_(OSSL_PROVIDER_load(lib_, "legacy")) {}

  Bytes md5(const std::string& text) {
    Bytes d(16);
    EVP_MD* md = EVP_MD_fetch(lib_, "MD5", nullptr);
    EVP_Digest(text.data(), text.size(), d.data(), nullptr, md, nullptr);
    EVP_MD_free(md);
    return d;
  }

  Bytes cbc(const char* name, const unsigned char* key, bool encrypting, Bytes data) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(lib_, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const unsigned char iv[8] = {};
    int n = 0;
    EVP_CipherInit_ex2(ctx, cipher, key, iv, encrypting ? 1 : 0, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, data.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return data;
  }

  static Bytes swap_words(Bytes data) {
    for (std::size_t i = 0; i + 3 < data.size(); i += 4) {
      std::swap(data[i], data[i + 3]);
      std::swap(data[i + 1], data[i + 2]);
    }
    return data;
  }

  // Three passes from zero IVs: encrypt K1, decrypt K2, encrypt K1.
  Bytes des3(const std::string& passphrase, bool encrypting, Bytes data) {
    Bytes k = md5(passphrase);
    if (encrypting) return cbc("DES-CBC", k.data(), true, cbc("DES-CBC", k.data() + 8, false, cbc("DES-CBC", k.data(), true, data)));
    return cbc("DES-CBC", k.data(), false, cbc("DES-CBC", k.data() + 8, true, cbc("DES-CBC", k.data(), false, data)));
  }

  Bytes blowfish(const std::string& passphrase, bool encrypting, const Bytes& data) {
    return swap_words(cbc("BF-CBC", md5(passphrase).data(), encrypting, swap_words(data)));
  }

  ~Reference() {
    OSSL_PROVIDER_unload(legacy_);
    OSSL_PROVIDER_unload(default_);
    OSSL_LIB_CTX_free(lib_);
  }

 private:
  OSSL_LIB_CTX* lib_;
  OSSL_PROVIDER* default_;
  OSSL_PROVIDER* legacy_;
};

inline Reference& reference() {
  static Reference instance;
  return instance;
}

// A whole identity file as the documented layout has it.
inline Bytes identity_file(int cipher, const std::string& passphrase, const RsaKey& k, const std::string& comment,
                           unsigned char check0 = 0x5A, unsigned char check1 = 0xC3) {
  Bytes out = header(cipher, static_cast<std::uint32_t>(BN_num_bits(k.n.get())), k, comment);
  Bytes secret = private_half(k, check0, check1);
  if (cipher == 3) secret = reference().des3(passphrase, true, secret);
  if (cipher == 6) secret = reference().blowfish(passphrase, true, secret);
  append(out, secret);
  return out;
}

// An identity file opened the other way round: its numbers and comment read by the layout,
// its private half decrypted with the reference ciphers. Nothing when the file is not exactly
// what identity_file builds from those numbers, that comment and the check bytes found.
struct OpenedIdentity {
  int cipher = -1;
  std::string comment;
  RsaKey key;  // n, e, d, iqmp, q, p
};

inline std::optional<OpenedIdentity> open_identity(const Bytes& file, const std::string& passphrase) {
  std::size_t at = 0;
  auto have = [&](std::size_t n) { return at + n <= file.size(); };
  auto get_u32 = [&](std::uint32_t& v) {
    if (!have(4)) return false;
    v = static_cast<std::uint32_t>(file[at]) << 24 | static_cast<std::uint32_t>(file[at + 1]) << 16 |
        static_cast<std::uint32_t>(file[at + 2]) << 8 | file[at + 3];
    at += 4;
    return true;
  };
  auto get_number = [](const Bytes& from, std::size_t& pos, BignumPtr& v) {
    if (pos + 2 > from.size()) return false;
    std::size_t bytes = ((static_cast<std::size_t>(from[pos]) << 8 | from[pos + 1]) + 7) / 8;
    pos += 2;
    if (pos + bytes > from.size()) return false;
    v.reset(BN_bin2bn(from.data() + pos, static_cast<int>(bytes), nullptr));
    pos += bytes;
    return true;
  };

  OpenedIdentity out;
  std::uint32_t reserved = 0, bits = 0, length = 0;
  if (!have(34) || !std::equal(file.begin(), file.begin() + 33, identity_identification)) return std::nullopt;
  at = 33;
  out.cipher = file[at++];
  if (!get_u32(reserved) || !get_u32(bits) || !get_number(file, at, out.key.n) || !get_number(file, at, out.key.e) ||
      !get_u32(length) || !have(length))
    return std::nullopt;
  out.comment.assign(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + length));
  at += length;

  Bytes secret(file.begin() + static_cast<long>(at), file.end());
  if (out.cipher == 3) secret = reference().des3(passphrase, false, secret);
  else if (out.cipher == 6) secret = reference().blowfish(passphrase, false, secret);
  else if (out.cipher != 0) return std::nullopt;
  std::size_t pos = 4;
  if (secret.size() < 4 || secret[0] != secret[2] || secret[1] != secret[3]) return std::nullopt;
  for (BignumPtr* v : {&out.key.d, &out.key.iqmp, &out.key.q, &out.key.p})
    if (!get_number(secret, pos, *v)) return std::nullopt;
  if (identity_file(out.cipher, passphrase, out.key, out.comment, secret[0], secret[1]) != file) return std::nullopt;
  return out;
}

}  // namespace qvk::test
