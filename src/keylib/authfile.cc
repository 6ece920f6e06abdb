// SPDX-License-Identifier: BSD-2-Clause
#include "keylib/authfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "keylib/bufaux.h"
#include "keylib/buffer.h"
#include "keylib/cipher.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/xmalloc.h"

namespace qvk {
namespace {

// The identification with its terminating zero byte, as stored.
constexpr std::uint32_t header_length = sizeof identity_identification;
// A 1024-bit key takes 500 bytes: a larger file is refused before a byte of it is read.
constexpr off_t max_file_size = 1 << 20;
// Up to this size a file is read before its start is checked; a 1024-bit key takes 500 bytes.
constexpr off_t small_file_size = 4096;

BignumPtr new_number(bool secret, int bits) {
  BignumPtr value = secret ? bn_private_new(bits) : bn_new();
  if (!value) log_fatal("identity: out of memory");
  return value;
}

std::uint32_t peek_u32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The readers test every length against what is there before a buffer operation
// runs, so that a damaged file is refused instead of ending the program. A refusal is told
// by the result alone: the trace output the format's readers once gave goes nowhere here.

// A private number is kept in secure memory.
bool take_bignum(Buffer& buffer, BignumPtr& out, bool secret = false) {
  std::uint32_t available = buffer_len(buffer);
  if (available < 2) return false;
  const unsigned char* p = buffer_ptr(buffer);
  std::uint32_t size = ((std::uint32_t{p[0]} << 8 | p[1]) + 7) / 8;
  if (available - 2 < size) return false;
  out = new_number(secret, static_cast<int>(size * 8));
  buffer_get_bignum(buffer, out.get());
  return true;
}

bool take_string(Buffer& buffer, char** text) {
  if (buffer_len(buffer) < 4) return false;
  std::uint32_t length = peek_u32(buffer_ptr(buffer));
  if (length > buffer_max_string_length || buffer_len(buffer) - 4 < length) return false;
  *text = buffer_get_string(buffer, nullptr);
  return true;
}

// Appends the whole of the regular file open as fd, of status info, to buffer (a secret one for
// a file read for its private half, which may hold it in the clear), reading from where its
// offset is; false when it cannot.
bool read_open_file(int fd, const struct stat& info, Buffer& buffer) {
  // A big file is taken whole only when it starts as an identity file: a file of many key
  // lines is long. A small one is read at once, and its start checked with the rest.
  unsigned char head[header_length];
  bool identity_start = info.st_size <= small_file_size ||
                        (pread(fd, head, header_length, 0) == static_cast<ssize_t>(header_length) &&
                         std::memcmp(head, identity_identification, header_length) == 0);
  if (!identity_start || info.st_size > max_file_size) {
    errno = identity_start ? EFBIG : EINVAL;
    return false;
  }
  auto size = static_cast<std::uint32_t>(info.st_size);
  unsigned char* space = buffer_append_space(buffer, size);
  std::uint32_t got = 0;
  while (got < size) {
    ssize_t r = read(fd, space + got, size - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::uint32_t>(r);
  }
  return got == size;
}

// The same for a file open as fd, from its start: false with errno ENOTSUP for anything but
// a regular file.
bool read_open_from_start(int fd, Buffer& buffer) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  if (!S_ISREG(info.st_mode)) {
    errno = ENOTSUP;
    return false;
  }
  return lseek(fd, 0, SEEK_SET) == 0 && read_open_file(fd, info, buffer);
}

// The same for the regular file at path.
bool read_file(const char* path, Buffer& buffer) {
  struct stat info;
  int fd = open_regular_file(path, &info);
  if (fd < 0) return false;
  bool read = read_open_file(fd, info, buffer);
  int error = errno;
  close(fd);
  errno = error;
  return read;
}

// Identification, cipher number, the two ignored integers, n and e.
bool take_public_half(Buffer& file, int& cipher, RsaKey& key) {
  if (buffer_len(file) < header_length || std::memcmp(buffer_ptr(file), identity_identification, header_length) != 0)
    return false;
  buffer_consume(file, header_length);
  if (buffer_len(file) < 9) return false;
  cipher = buffer_get_char(file);
  buffer_get_int(file);  // reserved
  buffer_get_int(file);  // bit count, not trusted
  return take_bignum(file, key.n) && take_bignum(file, key.e);
}

bool cipher_admitted(int cipher) {
  return cipher == cipher_none || (cipher < cipher_count && (cipher_supported_mask() >> cipher & 1) != 0);
}

// Only an allocation can make the arithmetic below fail: no divisor there is 0.
void must(int ok) {
  if (!ok) log_fatal("identity: out of memory");
}

// The check bytes guard only the start of the private half, so damage further in shows
// only here: the numbers must be a key, with primes above 1 whose product is n,
// e*d = 1 modulo p - 1 and q - 1 (tested on dmp1 and dmq1, which are needed anyway)
// and iqmp = q^-1 mod p.
bool complete_key(RsaKey& key) {
  const BIGNUM* one = BN_value_one();
  if (BN_cmp(key.p.get(), one) <= 0 || BN_cmp(key.q.get(), one) <= 0) return false;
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
  return sound;
}

// Keys state from the passphrase; false, with errno ENOSYS, when OpenSSL cannot give the
// cipher.
bool key_cipher(CipherState& state, int cipher, const char* passphrase) {
  if (cipher_set_passphrase(state, cipher, passphrase) == 1) return true;
  OPENSSL_cleanse(&state, sizeof state);
  errno = ENOSYS;
  return false;
}

// Appends all of from, encrypted under the passphrase, to to; false as key_cipher.
bool encrypt_into(Buffer& to, const Buffer& from, int cipher, const char* passphrase) {
  CipherState state;
  if (!key_cipher(state, cipher, passphrase)) return false;
  std::uint32_t length = buffer_len(from);
  cipher_encrypt(state, buffer_append_space(to, length), buffer_ptr(from), static_cast<int>(length));
  OPENSSL_cleanse(&state, sizeof state);
  return true;
}

// Appends the private half of file, decrypted, to clear, past its check bytes. These open
// the first block, and each CBC pass needs only its first block of input for its first
// block of output: one block decrypted tells whether the passphrase is right, and the rest
// is decrypted only then, so a wrong one costs no more on a large file than on a small one.
bool decrypt_checked(Buffer& clear, const Buffer& file, int cipher, const char* passphrase) {
  std::uint32_t length = buffer_len(file);
  if (length < 8) return false;
  CipherState state;
  if (!key_cipher(state, cipher, passphrase)) return false;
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
  }
  OPENSSL_cleanse(first, sizeof first);
  OPENSSL_cleanse(&state, sizeof state);
  return match;
}

// The first of the passphrases that opens the private half: its check bytes match and its
// numbers make a key (a chance match of the check bytes goes on to the next).
bool private_from(Buffer& file, const char* const* passphrases, std::size_t count, RsaKey& key, char** comment,
                  std::size_t& opened) {
  int cipher = 0;
  // The encrypted part is whole blocks.
  if (!take_public_half(file, cipher, key) || !take_string(file, comment) || !cipher_admitted(cipher) ||
      buffer_len(file) % 8 != 0)
    return false;
  bool ok = false;
  int error = 0;
  for (opened = 0; opened < count && !ok; ++opened) {
    OwnedBuffer clear(/*secret=*/true);
    errno = 0;
    ok = decrypt_checked(clear, file, cipher, passphrases[opened]);
    error = errno;
    ok = ok && take_bignum(clear, key.d, true) && take_bignum(clear, key.iqmp, true) &&
         take_bignum(clear, key.q, true) && take_bignum(clear, key.p, true) && complete_key(key);
    // Without the cipher no form can open it.
    if (error == ENOSYS) break;
  }
  if (ok) --opened;
  errno = error;
  return ok;
}

}  // namespace

int identity_save(const char* path, const char* passphrase, const RsaKey& key, const char* comment) {
  if (!key.n || !key.e || !key.d || !key.iqmp || !key.q || !key.p) log_fatal("identity_save: incomplete key");
  int cipher = passphrase[0] == '\0' ? cipher_none : cipher_3des;

  OwnedBuffer secret(/*secret=*/true);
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
  OwnedBuffer image(/*secret=*/cipher == cipher_none);
  buffer_append(image, identity_identification, header_length);
  buffer_put_char(image, cipher);
  buffer_put_int(image, 0);
  buffer_put_int(image, static_cast<std::uint32_t>(BN_num_bits(key.n.get())));
  buffer_put_bignum(image, key.n.get());
  buffer_put_bignum(image, key.e.get());
  buffer_put_string(image, comment, static_cast<std::uint32_t>(std::strlen(comment)));
  return encrypt_into(image, secret, cipher, passphrase) &&
         replace_file(path, buffer_ptr(image), buffer_len(image), FileAccess::owner_only);
}

namespace {

// Whether the empty passphrase fails on the private half that file holds from here on.
int passphrase_protects(const Buffer& file, int cipher) {
  if (cipher == cipher_none) return 0;
  if (!cipher_admitted(cipher) || buffer_len(file) < 8) return -1;
  CipherState state;
  if (!key_cipher(state, cipher, "")) return -1;
  unsigned char first[8];
  cipher_decrypt(state, first, buffer_ptr(file), sizeof first);
  bool opens = first[0] == first[2] && first[1] == first[3];
  OPENSSL_cleanse(first, sizeof first);
  OPENSSL_cleanse(&state, sizeof state);
  return opens ? 0 : 1;
}

// The public half of the file read into file, or 0 with the key cleared; read tells whether
// it was read at all (errno then tells why not).
int public_from(Buffer& file, bool read, RsaKey& key, char** comment, IdentityLock* lock) {
  if (comment != nullptr) *comment = nullptr;
  RsaKey loaded;
  char* taken = nullptr;
  bool ok = read;
  if (ok) {
    int cipher = 0;
    ok = take_public_half(file, cipher, loaded) &&
         ((comment == nullptr && lock == nullptr) || take_string(file, &taken));
    if (ok && lock != nullptr) *lock = {cipher, passphrase_protects(file, cipher)};
    if (!ok) errno = EINVAL;
  }
  XText text(taken);
  if (!ok) {
    int error = errno;
    rsa_clear(key);
    errno = error;
    return 0;
  }
  key.n = std::move(loaded.n);
  key.e = std::move(loaded.e);
  if (comment != nullptr) *comment = text.release();
  return 1;
}

int load_public(const char* path, RsaKey& key, char** comment, IdentityLock* lock) {
  // The lock's first block is the private half's, which may be in the clear.
  OwnedBuffer file(/*secret=*/lock != nullptr);
  bool read = read_file(path, file);
  return public_from(file, read, key, comment, lock);
}

// A copy of what the image holds, to be taken apart; false, with errno from the image's
// reading, when it holds nothing.
bool copy_of(const IdentityImage& image, Buffer& file) {
  if (!image.held()) {
    errno = image.error();
    return false;
  }
  buffer_append(file, buffer_ptr(image.bytes()), buffer_len(image.bytes()));
  return true;
}

// The private half from the file read into file, as the loaders give it.
int load_private(Buffer& file, bool read, const char* const* passphrases, std::size_t count, RsaKey& key,
                 char** comment, std::size_t* opened) {
  if (comment != nullptr) *comment = nullptr;
  RsaKey loaded;
  char* taken = nullptr;
  std::size_t which = 0;
  bool ok = read && private_from(file, passphrases, count, loaded, &taken, which);
  int error = errno;
  XText text(taken);
  if (!ok) {
    rsa_clear(key);
    loaded = RsaKey{};
    errno = error;
    return 0;
  }
  key = std::move(loaded);
  if (opened != nullptr) *opened = which;
  if (comment != nullptr) *comment = text.release();
  return 1;
}

}  // namespace

IdentityImage::IdentityImage() { buffer_init_secret(bytes_); }

IdentityImage::~IdentityImage() { buffer_free(bytes_); }

int IdentityImage::read(const char* path) {
  struct stat info;
  int fd = open_regular_file(path, &info);
  if (fd < 0) {
    int error = errno;
    buffer_free(bytes_);
    buffer_init_secret(bytes_);
    held_ = false;
    error_ = errno = error;
    return 0;
  }
  int read = read_open(fd, &info);
  int error = errno;
  close(fd);
  errno = error;
  return read;
}

int IdentityImage::read_open(int fd, const struct stat* info) {
  buffer_free(bytes_);
  buffer_init_secret(bytes_);
  held_ = info != nullptr ? read_open_file(fd, *info, bytes_) : read_open_from_start(fd, bytes_);
  error_ = held_ ? 0 : errno;
  errno = error_;
  return held_ ? 1 : 0;
}

int identity_load_public(const char* path, RsaKey& key, char** comment) {
  return load_public(path, key, comment, nullptr);
}

int identity_load_public(const char* path, RsaKey& key, char** comment, IdentityLock& lock) {
  return load_public(path, key, comment, &lock);
}

int identity_load_public_open(int fd, RsaKey& key, char** comment, IdentityLock* lock) {
  OwnedBuffer file(/*secret=*/lock != nullptr);
  bool read = read_open_from_start(fd, file);
  return public_from(file, read, key, comment, lock);
}

int identity_load_public_open(int fd, const struct stat& info, RsaKey& key, char** comment, IdentityLock* lock) {
  OwnedBuffer file(/*secret=*/lock != nullptr);
  bool read = read_open_file(fd, info, file);
  return public_from(file, read, key, comment, lock);
}

int identity_load_public(const IdentityImage& image, RsaKey& key, char** comment) {
  OwnedBuffer file(/*secret=*/true);
  bool read = copy_of(image, file);
  return public_from(file, read, key, comment, nullptr);
}

int identity_parse_public(const void* bytes, std::size_t size, RsaKey& key, char** comment, IdentityLock* lock) {
  OwnedBuffer file(/*secret=*/true);
  bool fits = size <= static_cast<std::size_t>(max_file_size);
  if (fits) buffer_append(file, bytes, static_cast<std::uint32_t>(size));
  else errno = EFBIG;
  return public_from(file, fits, key, comment, lock);
}

int identity_load_private(const char* path, const char* passphrase, RsaKey& key, char** comment) {
  return identity_load_private_forms(path, &passphrase, 1, key, comment, nullptr);
}

int identity_load_private_forms(const char* path, const char* const* passphrases, std::size_t count, RsaKey& key,
                                char** comment, std::size_t* opened) {
  OwnedBuffer file(/*secret=*/true);
  bool read = read_file(path, file);
  return load_private(file, read, passphrases, count, key, comment, opened);
}

int identity_load_private_forms(const IdentityImage& image, const char* const* passphrases, std::size_t count,
                                RsaKey& key, char** comment, std::size_t* opened) {
  OwnedBuffer file(/*secret=*/true);
  bool read = copy_of(image, file);
  return load_private(file, read, passphrases, count, key, comment, opened);
}

}  // namespace qvk
