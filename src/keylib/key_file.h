// SPDX-License-Identifier: BSD-2-Clause
// The one reader of key files: what a file already open for reading holds (who reads it and
// how its path is walked are the opener's), an identity file's public half or key lines, or
// why it gives no key. Every command reads its key files here.
#pragma once

#include <functional>

#include "keylib/authfile.h"
#include "keylib/hostfile.h"
#include "keylib/rsa.h"

namespace qvk {

// Why a file gives no key.
enum class NoKeyReason {
  none,            // it gave one
  system,          // opening or reading it failed: NoKey::error tells why
  not_regular,     // a FIFO, socket or device, which is never read
  protocol_2_key,  // its first 64 KiB hold a PEM, PKCS#8 or newer private key, or a protocol 2 key line
  not_a_key_file,  // anything else
};
struct NoKey {
  NoKeyReason reason = NoKeyReason::none;
  int error = 0;  // the errno value, for system
  bool found() const { return reason == NoKeyReason::none; }
};
// Why an open or a read that failed with error gives no key: ENOTSUP, as open_regular_file
// refuses what is no regular file, is not_regular.
NoKey no_key_of_error(int error);

// What the reader hands on, and what it takes as a key.
struct KeyFileVisitor {
  // An identity file's public half and its comment ("" for none), with how its private half
  // is locked when lock is set; null where an identity file is no key.
  std::function<void(const RsaKey& key, const char* comment, const IdentityLock* lock)> identity{};
  // Each key line, read as for_each_key_line_fields reads it; null where only an identity
  // file is a key.
  KeyLineFieldsVisitor line{};
  // The lines passed over and a run of zero bytes that ended the file.
  KeyLineReport report{};
  bool lock = false;
};

// Reads the regular file open as fd from its start; fd stays open. An identity file larger
// than 1 MiB is not read through. A failed read is told (system) even after keys were handed on.
NoKey read_key_file(int fd, const KeyFileVisitor& visit);
// The same on the regular file at path, opened by open_regular_file (platform/safe_path.h) as
// whoever acts now.
NoKey read_key_file(const char* path, const KeyFileVisitor& visit);
// Reads a stream (standard input) from where it stands, to its end: an identity file is told
// by its first bytes, and one that begins as one but is damaged or too large is no file of key
// lines either.
NoKey read_key_stream(int fd, const KeyFileVisitor& visit);
// Reads the identity file open as fd into image, for a command that takes both its halves, and
// its public half into key; fd stays open.
NoKey read_identity_image(int fd, IdentityImage& image, RsaKey& key);
NoKey read_identity_image(const char* path, IdentityImage& image, RsaKey& key);

}  // namespace qvk
