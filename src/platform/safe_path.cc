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

// What is at the path, looked at without opening it, then the very file walked opened for
// reading: through /proc, or without it by name in the walked folder, no link followed, and
// checked before any read. The descriptor or -errno.
int open_walked(const char* path, struct stat& info) {
  AccessScope scope(path);
  if (int refused = scope.refusal()) return -refused;
  walk::Walked w;
  if (int e = walk::walk_for_access(path, walk::file_handle, w)) return e;
  if (!w.exists) return -ENOENT;
  if (!S_ISREG(w.st.st_mode)) return -walk::not_regular_error(w.st.st_mode);
  int procs = walk::proc_fds();
  Fd fd(procs >= 0 ? openat(procs, std::to_string(w.file.get()).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                   : openat(w.dir.get(), w.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return -errno;
  // O_NONBLOCK stays: a regular file's reads never wait for it, and the rare file that
  // looks regular but would wait (a kernel log under /proc) fails with EAGAIN, not a hang.
  if (fstat(fd.get(), &info) != 0) return -errno;
  if (!walk::same_file(info, w.st)) return -EAGAIN;
  return fd.release();
}

}  // namespace

int open_regular_file(const char* path, struct stat* info) {
  struct stat own {};
  int fd = open_walked(path, info != nullptr ? *info : own);
  if (fd >= 0) return fd;
  errno = -fd;
  return -1;
}

}  // namespace qvk
