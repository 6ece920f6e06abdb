// SPDX-License-Identifier: BSD-2-Clause
#include "keylib/authfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "keylib/bufaux.h"
#include "keylib/buffer.h"
#include "keylib/cipher.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/xmalloc.h"

namespace qvk {
namespace {

// The identification with its terminating zero byte, as stored.
constexpr std::uint32_t header_length = sizeof identity_identification;
// A 1024-bit key takes 500 bytes: a larger file is refused before a byte of it is read.
constexpr off_t max_file_size = 1 << 20;
// Up to this size a file is read before its start is checked; a 1024-bit key takes 500 bytes.
constexpr off_t small_file_size = 4096;

std::u16string wide(const char* path) { return ansi_to_wide(path); }

void trace_cut_short(const char* path) { log_debug("Key file %.200s is cut short.", wide(path).c_str()); }

BignumPtr new_number(bool secret, int bits) {
  BignumPtr value = secret ? bn_private_new(bits) : bn_new();
  if (!value) log_fatal("identity: out of memory");
  return value;
}

std::uint32_t peek_u32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The readers test every length against what is there before a buffer operation
// runs, so that a damaged file is refused instead of ending the program.

// A private number is kept in secure memory.
bool take_bignum(Buffer& buffer, const char* path, BignumPtr& out, bool secret = false) {
  std::uint32_t available = buffer_len(buffer);
  if (available < 2) {
    trace_cut_short(path);
    return false;
  }
  const unsigned char* p = buffer_ptr(buffer);
  std::uint32_t size = ((std::uint32_t{p[0]} << 8 | p[1]) + 7) / 8;
  if (available - 2 < size) {
    trace_cut_short(path);
    return false;
  }
  out = new_number(secret, static_cast<int>(size * 8));
  buffer_get_bignum(buffer, out.get());
  return true;
}

bool take_string(Buffer& buffer, const char* path, char** text) {
  if (buffer_len(buffer) < 4) {
    trace_cut_short(path);
    return false;
  }
  std::uint32_t length = peek_u32(buffer_ptr(buffer));
  if (length > buffer_max_string_length) {
    log_debug("Bad string length %u in key file %.200s.", length, wide(path).c_str());
    return false;
  }
  if (buffer_len(buffer) - 4 < length) {
    trace_cut_short(path);
    return false;
  }
  *text = buffer_get_string(buffer, nullptr);
  return true;
}

bool read_open_file(int fd, const char* path, Buffer& buffer, bool secret);

// Fills buffer with the whole file; false (buffer released) when it cannot. A file read
// for its private half may hold it in the clear: its buffer is a secret one.
bool read_file(const char* path, Buffer& buffer, bool secret) {
  int fd = open_regular_file(path);
  if (fd < 0) return false;
  bool read = read_open_file(fd, path, buffer, secret);
  int error = errno;
  close(fd);
  errno = error;
  return read;
}

// The same on a file open for reading, from its start; it stays open.
bool read_open_file(int fd, const char* path, Buffer& buffer, bool secret) {
  struct stat info;
  if (fstat(fd, &info) != 0 || lseek(fd, 0, SEEK_SET) != 0) return false;
  // A big file is taken whole only when it starts as an identity file: a file of many key
  // lines is long. A small one is read at once, and its start checked with the rest.
  unsigned char head[header_length];
  bool identity_start = info.st_size <= small_file_size ||
                        (pread(fd, head, header_length, 0) == static_cast<ssize_t>(header_length) &&
                         std::memcmp(head, identity_identification, header_length) == 0);
  if (!identity_start || info.st_size > max_file_size) {
    log_debug(identity_start ? "Key file %.200s is too large." : "Bad key file %.200s.", wide(path).c_str());
    errno = identity_start ? EFBIG : EINVAL;
    return false;
  }
  auto size = static_cast<std::uint32_t>(info.st_size);
  if (secret) buffer_init_secret(buffer);
  else buffer_init(buffer);
  unsigned char* space = buffer_append_space(buffer, size);
  std::uint32_t got = 0;
  while (got < size) {
    ssize_t r = read(fd, space + got, size - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::uint32_t>(r);
  }
  if (got < size) {
    log_debug("Read from key file %.200s failed: %.100s", wide(path).c_str(), last_error_text());
    buffer_free(buffer);
    return false;
  }
  return true;
}

// Identification, cipher number, the two ignored integers, n and e.
bool take_public_half(Buffer& file, const char* path, int& cipher, RsaKey& key) {
  if (buffer_len(file) < header_length || std::memcmp(buffer_ptr(file), identity_identification, header_length) != 0) {
    log_debug("Bad key file %.200s.", wide(path).c_str());
    return false;
  }
  buffer_consume(file, header_length);
  if (buffer_len(file) < 9) {
    trace_cut_short(path);
    return false;
  }
  cipher = buffer_get_char(file);
  buffer_get_int(file);  // reserved
  buffer_get_int(file);  // bit count, not trusted
  return take_bignum(file, path, key.n) && take_bignum(file, path, key.e);
}

bool cipher_admitted(int cipher, const char* path) {
  if (cipher == cipher_none || (cipher < cipher_count && (cipher_supported_mask() >> cipher & 1) != 0)) return true;
  if (cipher >= cipher_count) {
    log_debug("Unknown cipher number %d used in key file %.200s.", cipher, wide(path).c_str());
  } else {
    log_debug("Unsupported cipher %.100s used in key file %.200s.", cipher_name(cipher), wide(path).c_str());
  }
  return false;
}

// Only an allocation can make the arithmetic below fail: no divisor there is 0.
void must(int ok) {
  if (!ok) log_fatal("identity: out of memory");
}

// The check bytes guard only the start of the private half, so damage further in shows
// only here: the numbers must be a key, with primes above 1 whose product is n,
// e*d = 1 modulo p - 1 and q - 1 (tested on dmp1 and dmq1, which are needed anyway)
// and iqmp = q^-1 mod p.
bool complete_key(RsaKey& key, const char* path) {
  const BIGNUM* one = BN_value_one();
  if (BN_cmp(key.p.get(), one) <= 0 || BN_cmp(key.q.get(), one) <= 0) {
    log_debug("Bad prime in key file %.200s.", wide(path).c_str());
    return false;
  }
  // Its scratch numbers are secret too; where the secure heap has no room for them, they
  // are wiped all the same.
  int bits = BN_num_bits(key.n.get());
  BnCtxPtr ctx(secure_heap_has_room(4 * static_cast<std::size_t>(bits)) ? BN_CTX_secure_new() : BN_CTX_new());
  if (!ctx) log_fatal("identity: out of memory");
  key.dmq1 = new_number(true, BN_num_bits(key.q.get()));
  key.dmp1 = new_number(true, BN_num_bits(key.p.get()));
  // Scratch numbers from the context, which wipes them when it goes.
  BN_CTX_start(ctx.get());
  BIGNUM* t = BN_CTX_get(ctx.get());
  BIGNUM* r = BN_CTX_get(ctx.get());
  must(r != nullptr);
  must(BN_mul(t, key.p.get(), key.q.get(), ctx.get()));
  bool sound = BN_cmp(t, key.n.get()) == 0;
  for (auto [prime, exponent] : {std::pair{key.q.get(), key.dmq1.get()}, std::pair{key.p.get(), key.dmp1.get()}}) {
    if (!sound) break;
    must(BN_sub(t, prime, one));
    must(BN_mod(exponent, key.d.get(), t, ctx.get()));
    must(BN_mod_mul(r, key.e.get(), exponent, t, ctx.get()));
    sound = BN_is_one(r);
  }
  if (sound) {
    must(BN_mod_mul(r, key.iqmp.get(), key.q.get(), key.p.get(), ctx.get()));
    sound = BN_is_one(r);
  }
  BN_CTX_end(ctx.get());
  if (!sound) log_debug("The numbers in key file %.200s are no RSA key.", wide(path).c_str());
  return sound;
}

// Keys state from the passphrase; false, with errno ENOSYS, when OpenSSL cannot give the
// cipher.
bool key_cipher(CipherState& state, int cipher, const char* passphrase, const char* path) {
  if (cipher_set_passphrase(state, cipher, passphrase) == 1) return true;
  OPENSSL_cleanse(&state, sizeof state);
  log_debug("OpenSSL offers no cipher %.100s for key file %.200s.", cipher_name(cipher), wide(path).c_str());
  errno = ENOSYS;
  return false;
}

// Appends all of from, encrypted under the passphrase, to to, and releases from; false as
// key_cipher.
bool encrypt_into(Buffer& to, Buffer& from, int cipher, const char* passphrase, const char* path) {
  CipherState state;
  bool keyed = key_cipher(state, cipher, passphrase, path);
  if (keyed) {
    std::uint32_t length = buffer_len(from);
    cipher_encrypt(state, buffer_append_space(to, length), buffer_ptr(from), static_cast<int>(length));
    OPENSSL_cleanse(&state, sizeof state);
  }
  int error = errno;
  buffer_free(from);
  errno = error;
  return keyed;
}

// Appends the private half of file, decrypted, to clear, past its check bytes. These open
// the first block, and each CBC pass needs only its first block of input for its first
// block of output: one block decrypted tells whether the passphrase is right, and the rest
// is decrypted only then, so a wrong one costs no more on a large file than on a small one.
bool decrypt_checked(Buffer& clear, const Buffer& file, int cipher, const char* passphrase, const char* path) {
  std::uint32_t length = buffer_len(file);
  if (length < 8) {
    trace_cut_short(path);
    return false;
  }
  CipherState state;
  if (!key_cipher(state, cipher, passphrase, path)) return false;
  const unsigned char* encrypted = buffer_ptr(file);
  unsigned char first[8];
  cipher_decrypt(state, first, encrypted, sizeof first);
  bool match = first[0] == first[2] && first[1] == first[3];
  if (match) {
    // Consecutive calls on one state chain: the rest follows from where the block left it.
    unsigned char* out = buffer_append_space(clear, length);
    std::memcpy(out, first, sizeof first);
    cipher_decrypt(state, out + sizeof first, encrypted + sizeof first, static_cast<int>(length - sizeof first));
    buffer_consume(clear, 4);
  } else if (passphrase[0] != '\0') {
    log_debug("Bad passphrase supplied for key file %.200s.", wide(path).c_str());
  }
  OPENSSL_cleanse(first, sizeof first);
  OPENSSL_cleanse(&state, sizeof state);
  return match;
}

// The first of the passphrases that opens the private half: its check bytes match and its
// numbers make a key (a chance match of the check bytes goes on to the next).
bool load_private(const char* path, const char* const* passphrases, std::size_t count, RsaKey& key, char** comment,
                  std::size_t& opened) {
  Buffer file;
  if (!read_file(path, file, true)) return false;
  int cipher = 0;
  bool ok = take_public_half(file, path, cipher, key) && take_string(file, path, comment) &&
            cipher_admitted(cipher, path);
  std::uint32_t length = buffer_len(file);
  if (ok && length % 8 != 0) {
    log_debug("Encrypted part of key file %.200s is %u bytes, not a multiple of 8.", wide(path).c_str(), length);
    ok = false;
  }
  if (!ok) {
    buffer_free(file);
    return false;
  }
  ok = false;
  int error = 0;
  for (opened = 0; opened < count && !ok; ++opened) {
    Buffer clear;
    buffer_init_secret(clear);
    errno = 0;
    ok = decrypt_checked(clear, file, cipher, passphrases[opened], path);
    error = errno;
    ok = ok && take_bignum(clear, path, key.d, true) && take_bignum(clear, path, key.iqmp, true) &&
         take_bignum(clear, path, key.q, true) && take_bignum(clear, path, key.p, true) &&
         complete_key(key, path);
    buffer_free(clear);
    // Without the cipher no form can open it.
    if (error == ENOSYS) break;
  }
  if (ok) --opened;
  buffer_free(file);
  errno = error;
  return ok;
}

}  // namespace

int identity_save(const char* path, const char* passphrase, const RsaKey& key, const char* comment) {
  if (!key.n || !key.e || !key.d || !key.iqmp || !key.q || !key.p) log_fatal("identity_save: incomplete key");
  int cipher = passphrase[0] == '\0' ? cipher_none : cipher_3des;

  Buffer secret;
  buffer_init_secret(secret);
  std::uint32_t r = random_u32();
  unsigned char check[4] = {static_cast<unsigned char>(r), static_cast<unsigned char>(r >> 8),
                            static_cast<unsigned char>(r), static_cast<unsigned char>(r >> 8)};
  buffer_append(secret, check, sizeof check);
  OPENSSL_cleanse(check, sizeof check);
  OPENSSL_cleanse(&r, sizeof r);
  buffer_put_bignum(secret, key.d.get());
  buffer_put_bignum(secret, key.iqmp.get());
  buffer_put_bignum(secret, key.q.get());
  buffer_put_bignum(secret, key.p.get());
  while (buffer_len(secret) % 8 != 0) buffer_put_char(secret, 0);

  // Without a passphrase the private half goes into the image as it is.
  Buffer image;
  if (cipher == cipher_none) buffer_init_secret(image);
  else buffer_init(image);
  buffer_append(image, identity_identification, header_length);
  buffer_put_char(image, cipher);
  buffer_put_int(image, 0);
  buffer_put_int(image, static_cast<std::uint32_t>(BN_num_bits(key.n.get())));
  buffer_put_bignum(image, key.n.get());
  buffer_put_bignum(image, key.e.get());
  buffer_put_string(image, comment, static_cast<std::uint32_t>(std::strlen(comment)));
  int result = encrypt_into(image, secret, cipher, passphrase, path) &&
               replace_file(path, buffer_ptr(image), buffer_len(image), FileAccess::owner_only);
  int error = errno;
  if (!result) log_debug("Write to key file %.200s failed: %.100s", wide(path).c_str(), last_error_text());
  buffer_free(image);
  errno = error;
  return result;
}

namespace {

// Whether the empty passphrase fails on the private half that file holds from here on.
int passphrase_protects(const Buffer& file, int cipher, const char* path) {
  if (cipher == cipher_none) return 0;
  if (!cipher_admitted(cipher, path) || buffer_len(file) < 8) return -1;
  CipherState state;
  if (!key_cipher(state, cipher, "", path)) return -1;
  unsigned char first[8];
  cipher_decrypt(state, first, buffer_ptr(file), sizeof first);
  bool opens = first[0] == first[2] && first[1] == first[3];
  OPENSSL_cleanse(first, sizeof first);
  OPENSSL_cleanse(&state, sizeof state);
  return opens ? 0 : 1;
}

int load_public(int fd, const char* path, RsaKey& key, char** comment, IdentityLock* lock) {
  if (comment != nullptr) *comment = nullptr;
  RsaKey loaded;
  char* text = nullptr;
  Buffer file;
  // The lock's first block is the private half's, which may be in the clear.
  bool ok = fd >= 0 ? read_open_file(fd, path, file, lock != nullptr) : read_file(path, file, lock != nullptr);
  if (ok) {
    int cipher = 0;
    ok = take_public_half(file, path, cipher, loaded) &&
         ((comment == nullptr && lock == nullptr) || take_string(file, path, &text));
    if (ok && lock != nullptr) *lock = {cipher, passphrase_protects(file, cipher, path)};
    buffer_free(file);
    if (!ok) errno = EINVAL;
  }
  if (!ok) {
    int error = errno;
    if (text != nullptr) xfree(text);
    rsa_clear(key);
    errno = error;
    return 0;
  }
  key.n = std::move(loaded.n);
  key.e = std::move(loaded.e);
  if (comment != nullptr) *comment = text;
  else if (text != nullptr) xfree(text);
  return 1;
}

}  // namespace

int identity_load_public(const char* path, RsaKey& key, char** comment) {
  return load_public(-1, path, key, comment, nullptr);
}

int identity_load_public_open(int fd, const char* name, RsaKey& key, char** comment) {
  return load_public(fd, name, key, comment, nullptr);
}

int identity_load_public(const char* path, RsaKey& key, char** comment, IdentityLock& lock) {
  return load_public(-1, path, key, comment, &lock);
}

int identity_load_private(const char* path, const char* passphrase, RsaKey& key, char** comment) {
  return identity_load_private_forms(path, &passphrase, 1, key, comment, nullptr);
}

int identity_load_private_forms(const char* path, const char* const* passphrases, std::size_t count, RsaKey& key,
                                char** comment, std::size_t* opened) {
  if (comment != nullptr) *comment = nullptr;
  RsaKey loaded;
  char* text = nullptr;
  std::size_t which = 0;
  if (!load_private(path, passphrases, count, loaded, &text, which)) {
    int error = errno;
    if (text != nullptr) xfree(text);
    rsa_clear(key);
    loaded = RsaKey{};
    errno = error;
    return 0;
  }
  key = std::move(loaded);
  if (opened != nullptr) *opened = which;
  if (comment != nullptr) {
    *comment = text;
  } else {
    xfree(text);
  }
  return 1;
}

}  // namespace qvk
