// SPDX-License-Identifier: BSD-2-Clause
#include "platform/safe_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/walk.h"

namespace qvk {

namespace {

using walk::Fd;

// What is at the path, looked at without opening it, then opened for reading from the handle
// of its folder and checked to be what was looked at before any read. Where a group or others
// may write the folder, something else may be put there meanwhile (a device, whose driver an
// open would wake): there the very entry looked at is taken as an O_PATH handle and opened
// through /proc (without /proc by name, no link followed). Elsewhere only the acting identity
// or root may change the folder. The descriptor or -errno.
int open_walked(const char* path, unsigned flags, struct stat& info) {
  walk::Walked w;
  if (int e = walk::walk_for_access(path, flags, w)) return e;
  if (!w.exists) return -ENOENT;
  if (!S_ISREG(w.st.st_mode)) return -walk::not_regular_error(w.st.st_mode);
  Fd entry;
  if (walk::others_may_write(w.folder) && walk::proc_fds() >= 0) {
    entry.reset(openat(w.at(), w.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!entry || !walk::status_of(entry.get(), st)) return -errno;
    if (!walk::same_file(st, w.st) || !S_ISREG(st.st_mode)) return -EAGAIN;
  }
  return walk::open_for_reading(w.at(), w.name.c_str(), entry.get(), w.st, info);
}

// The folder at the end of the path, opened from the handle of the folder it stands in and
// checked to be what was looked at; the descriptor or -errno.
int open_walked_folder(const char* path) {
  walk::Walked w;
  if (int e = walk::walk_for_access(path, 0, w)) return e;
  // A path that ends at a folder itself ("keys/") has no last name: that folder is the one.
  bool named = !w.name.empty();
  if (named && !w.exists) return -ENOENT;
  if (named && !S_ISDIR(w.st.st_mode)) return -ENOTDIR;
  Fd fd(openat(w.at(), named ? w.name.c_str() : ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || !walk::status_of(fd.get(), st)) return -errno;
  if (!walk::same_file(st, named ? w.st : w.folder)) return -EAGAIN;
  return fd.release();
}

}  // namespace

int open_folder(const char* path) {
  AccessScope scope(path);
  if (int refused = scope.refusal()) {
    errno = refused;
    return -1;
  }
  int fd = open_walked_folder(path);
  if (fd >= 0) return fd;
  errno = -fd;
  return -1;
}

int open_regular_file(const char* path, struct stat* info) {
  struct stat own {};
  AccessScope scope(path);
  if (int refused = scope.refusal()) {
    errno = refused;
    return -1;
  }
  int fd = open_walked(path, 0, info != nullptr ? *info : own);
  // The file the decision saw may have been replaced since (a save side by side): looked at anew.
  if (fd == -EAGAIN) fd = open_walked(path, walk::look_again, info != nullptr ? *info : own);
  if (fd >= 0) return fd;
  errno = -fd;
  return -1;
}

}  // namespace qvk
