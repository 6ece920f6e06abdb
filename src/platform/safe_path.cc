// SPDX-License-Identifier: BSD-2-Clause
#include "platform/safe_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/walk.h"

namespace qvk {

namespace {

using walk::Fd;

// A FIFO or device that an option names may be read where it is root's, on root's own path
// (root), or the running user's or root's (another user); one of anyone else's is refused
// before it is opened, which could wait for good or wake a driver.
int may_read_special(const struct stat& st) {
  if (geteuid() != 0) return st.st_uid == 0 || st.st_uid == geteuid() ? 0 : -EACCES;
  const ActingUser* acting = walk::scope();
  return st.st_uid == 0 && acting != nullptr && acting->fs_uid() == 0 ? 0 : -EACCES;
}

// What is at the path, looked at without opening it, then opened for reading from the handle
// of its folder and checked to be what was looked at before any read. Where a group or others
// may write the folder, something else may be put there meanwhile (a device, whose driver an
// open would wake): there the very entry looked at is taken as an O_PATH handle and opened
// through /proc (without /proc by name, no link followed). Elsewhere only the acting identity
// or root may change the folder. With special, a FIFO or device that may_read_special lets
// through is opened too, and waits as any program's open of it. The descriptor or -errno.
int open_walked(const char* path, unsigned flags, struct stat& info, bool special = false) {
  walk::Walked w;
  if (int e = walk::walk_for_access(path, flags, w)) return e;
  if (!w.exists) return -ENOENT;
  special = special && !S_ISREG(w.st.st_mode) && !S_ISDIR(w.st.st_mode);
  if (special) {
    if (int e = may_read_special(w.st)) return e;
  } else if (!S_ISREG(w.st.st_mode)) {
    return -walk::not_regular_error(w.st.st_mode);
  }
  Fd entry;
  if (walk::others_may_write(w.folder) && walk::proc_fds() >= 0) {
    entry.reset(openat(w.at(), w.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!entry || !walk::status_of(entry.get(), st)) return -errno;
    if (!walk::same_file(st, w.st) || (special ? may_read_special(st) != 0 : !S_ISREG(st.st_mode))) return -EAGAIN;
  }
  return walk::open_for_reading(w.at(), w.name.c_str(), entry.get(), w.st, info, special);
}

// "/dev/fd/N", "/dev/stdin", "/proc/self/fd/N": a descriptor the process holds, a pipe of the
// shell's (<(...)) among them, which no user can put there.
bool names_own_descriptor(std::string_view path) {
  if (path == "/dev/stdin") return true;
  for (std::string_view folder : {"/dev/fd/", "/proc/self/fd/"}) {
    if (!path.starts_with(folder)) continue;
    std::string_view digits = path.substr(folder.size());
    return !digits.empty() && digits.size() < 10 && digits.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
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

// A file opened in the scope of its access, errno set where it cannot be.
int open_file(const char* path, struct stat& info, bool special) {
  AccessScope scope(path);
  int fd = -scope.refusal();
  if (fd == 0) fd = open_walked(path, 0, info, special);
  // The file the decision saw may have been replaced since (a save side by side): looked at anew.
  if (fd == -EAGAIN) fd = open_walked(path, walk::look_again, info, special);
  if (fd >= 0) return fd;
  errno = -fd;
  return -1;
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

int open_option_file(const char* path) {
  if (names_own_descriptor(path)) return open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  struct stat info {};
  return open_file(path, info, true);
}

int open_regular_file(const char* path, struct stat* info) {
  struct stat own {};
  return open_file(path, info != nullptr ? *info : own, false);
}

}  // namespace qvk
