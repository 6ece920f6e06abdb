// SPDX-License-Identifier: BSD-2-Clause
// The safe-path unit: who acts on a path (acting_user.h), the walk that every access makes
// (walk.h, the unit's own), and the save steps (save.h). Paths are walked one name at a time
// from a handle, so that what is checked is what is used. Here: reading.
#pragma once

#include <sys/stat.h>

#include "platform/acting_user.h"
#include "platform/save.h"

namespace qvk {

// Opens a regular file for reading. Anything else gives -1 and errno (EISDIR for a folder,
// ENOTSUP for the other kinds) and is never opened for reading: a device's driver is not
// woken. The file's status goes to info when it is not null. Reads never wait: where one
// would, it fails (EAGAIN).
int open_regular_file(const char* path, struct stat* info = nullptr);

// Opens a file that an option names (a passphrase file, a list of names) for reading, by the
// rules of open_regular_file, except that a FIFO or device is opened as well, and waits as any
// program's open of it would, where it is root's on a path of root's own (run as root), or the
// running user's or root's (run as another user); another user's is refused (EACCES) before
// it is opened. "/dev/fd/N", "/proc/self/fd/N" and "/dev/stdin" name a descriptor the process
// holds: opened as they are. -1 and errno where it cannot.
int open_option_file(const char* path);

// Opens a folder for reading its entries, walked and checked by the same rules as a file:
// -1 and errno (ENOTDIR for anything else) where it cannot.
int open_folder(const char* path);

}  // namespace qvk
