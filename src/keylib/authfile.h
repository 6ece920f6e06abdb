// SPDX-License-Identifier: BSD-2-Clause
// The identity file: an RSA key pair whose private half is encrypted under a passphrase.
#pragma once

#include <cstddef>

#include "keylib/rsa.h"

namespace qvk {

inline constexpr char identity_identification[] = "SSH PRIVATE KEY FILE FORMAT 1.1\n";

// Replaces the file at path as a whole, mode 0600, as replace_file does (platform/files.h):
// a link is followed, the owner kept. On failure whatever was at the path is left as it
// was, nothing new remains, errno tells why, and the result is 0. A passphrase whose
// cipher OpenSSL cannot give fails so with ENOSYS; an empty one needs no cipher.
int identity_save(const char* path, const char* passphrase, const RsaKey& key, const char* comment);

// Both loaders return 1 with the numbers set and, when comment is not null, an
// xmalloc'd comment for the caller to xfree. A file that cannot be read, is no regular
// file or is not a sound identity file gives 0, an empty key record and a null comment;
// so does a file whose cipher OpenSSL cannot give (its legacy provider missing), with
// errno ENOSYS. A file that starts as an identity file but is larger than 1 MiB gives 0
// with errno EFBIG, read no further than its start.
int identity_load_public(const char* path, RsaKey& key, char** comment);
// The same on a regular file already open for reading, named name in messages; it stays open,
// read from its start on, its offset moved.
int identity_load_public_open(int fd, const char* name, RsaKey& key, char** comment);
// How the private half of an identity file is kept: its cipher number (any byte the file
// holds), and whether a passphrase protects it: 1 when the empty passphrase does not open
// its first block, 0 when it does (or the cipher is none), -1 when OpenSSL cannot give the
// cipher to tell or the file names none known.
struct IdentityLock {
  int cipher = 0;
  int passphrase = -1;
};
// identity_load_public, telling also the lock; nothing secret is kept.
int identity_load_public(const char* path, RsaKey& key, char** comment, IdentityLock& lock);
int identity_load_private(const char* path, const char* passphrase, RsaKey& key, char** comment);
// The same with count passphrases, tried in turn on one reading of the file: the first whose
// check bytes match and whose numbers make a key opens it, and its index goes to opened.
int identity_load_private_forms(const char* path, const char* const* passphrases, std::size_t count, RsaKey& key,
                                char** comment, std::size_t* opened);

}  // namespace qvk
