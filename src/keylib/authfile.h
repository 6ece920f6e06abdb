// SPDX-License-Identifier: BSD-2-Clause
// The identity file: an RSA key pair whose private half is encrypted under a passphrase.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "keylib/buffer.h"
#include "keylib/rsa.h"

namespace qvk {

inline constexpr char identity_identification[] = "SSH PRIVATE KEY FILE FORMAT 1.1\n";

// Replaces the file at path as a whole, mode 0600, as replace_file does (platform/save.h):
// a link is followed, the owner kept. On failure whatever was at the path is left as it
// was, nothing new remains, errno tells why, and the result is 0. A passphrase whose
// cipher OpenSSL cannot give fails so with ENOSYS; an empty one needs no cipher.
int identity_save(const char* path, const char* passphrase, const RsaKey& key, const char* comment);

// How the private half of an identity file is kept: its cipher number (any byte the file
// holds), and whether a passphrase protects it: 1 when the empty passphrase does not open
// its first block, 0 when it does (or the cipher is none), -1 when OpenSSL cannot give the
// cipher to tell or the file names none known.
struct IdentityLock {
  int cipher = 0;
  int passphrase = -1;
};

// Both loaders return 1 with the numbers set and, when comment is not null, an
// xmalloc'd comment for the caller to xfree. A file that cannot be read, is no regular
// file or is not a sound identity file gives 0, an empty key record and a null comment;
// so does a file whose cipher OpenSSL cannot give (Blowfish without its legacy provider), with
// errno ENOSYS. A file that starts as an identity file but is larger than 1 MiB gives 0
// with errno EFBIG, read no further than its start.
int identity_load_public(const char* path, RsaKey& key, char** comment);
// The same on a regular file already open for reading; it stays open, read from its start on,
// its offset moved. lock, when not null, is told as identity_load_public tells it. Anything
// but a regular file gives 0 with errno ENOTSUP.
int identity_load_public_open(int fd, RsaKey& key, char** comment, IdentityLock* lock = nullptr);
// The same on a regular file just opened, its status info, read from where it stands (its
// start): no call is made to learn what the opening told.
int identity_load_public_open(int fd, const struct stat& info, RsaKey& key, char** comment, IdentityLock* lock);
// identity_load_public, telling also the lock; nothing secret is kept.
int identity_load_public(const char* path, RsaKey& key, char** comment, IdentityLock& lock);
// identity_load_public over bytes already read (standard input); lock may be null.
int identity_parse_public(const void* bytes, std::size_t size, RsaKey& key, char** comment, IdentityLock* lock);
int identity_load_private(const char* path, const char* passphrase, RsaKey& key, char** comment);
// The same with count passphrases, tried in turn on one reading of the file: the first whose
// check bytes match and whose numbers make a key opens it, and its index goes to opened.
int identity_load_private_forms(const char* path, const char* const* passphrases, std::size_t count, RsaKey& key,
                                char** comment, std::size_t* opened);

// An identity file as one reading found it. A command takes its public and its private half
// from the one image, so that a file swapped in between cannot give the one half and not the
// other. Its bytes are a secret (a private half may be in the clear), wiped when it goes.
class IdentityImage {
 public:
  IdentityImage();
  ~IdentityImage();
  IdentityImage(const IdentityImage&) = delete;
  IdentityImage& operator=(const IdentityImage&) = delete;

  // Reads the file at path, as the loaders read it, in place of what was held: 1, or 0 with
  // errno telling why (EFBIG for a file too large), which the loaders then give again.
  int read(const char* path);
  // The same on a regular file already open for reading, read from its start on; it stays open.
  // With info, the status of a file just opened, it is read from where it stands (its start).
  int read_open(int fd, const struct stat* info = nullptr);
  bool held() const { return held_; }
  int error() const { return error_; }
  const Buffer& bytes() const { return bytes_; }

 private:
  Buffer bytes_;
  bool held_ = false;
  int error_ = ENOENT;
};

// The loaders above, on what the image holds.
int identity_load_public(const IdentityImage& image, RsaKey& key, char** comment);
int identity_load_private_forms(const IdentityImage& image, const char* const* passphrases, std::size_t count,
                                RsaKey& key, char** comment, std::size_t* opened);

}  // namespace qvk
