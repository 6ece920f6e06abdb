// SPDX-License-Identifier: BSD-2-Clause
#include "platform/save.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/rand.h>

#include "platform/acting_user.h"
#include "platform/files.h"
#include "platform/walk.h"

namespace qvk {

void (*save_step_hook)(SaveStep step) = nullptr;
bool save_without_tmpfile = false;

namespace {

using walk::Fd;
using walk::same_file;

void at_step(SaveStep step) {
  if (save_step_hook != nullptr) save_step_hook(step);
}

int fail() { return -errno; }

uid_t fs_uid_now() { return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))); }

// Root saving another user's file in root's own folders gives it back to that user. Where
// the identity may not set the owner it still tries the group; a file system without owners
// keeps its own. None of this fails the save: the data matters more than who owns it.
void keep_owner(int fd, const struct stat& old) {
  if (fchown(fd, old.st_uid, old.st_gid) == 0 || errno != EPERM) return;
  [[maybe_unused]] int group_only = fchown(fd, static_cast<uid_t>(-1), old.st_gid);
}

// A name no one can guess ahead (a name taken is tried again), or false. From OpenSSL's
// generator, seeded once: glibc's arc4random asks the kernel each time and aborts the
// program where it is refused (a seccomp filter).
bool temp_name(std::string& name) {
  constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[12];
  if (RAND_bytes(random, sizeof random) != 1) return false;
  name = ".qv-keygen-";
  for (unsigned char r : random) name += digits[r % 36];
  return true;
}

// A name taken is tried again this often.
constexpr int temp_name_attempts = 100;

// The new file, not yet in the folder: an O_TMPFILE file has no name until it is linked
// (through /proc), so a save cut short leaves nothing. Without O_TMPFILE or /proc, a named
// one made only where nothing was (named says so). The descriptor, or -errno.
int create_new_file(int dir, mode_t mode, std::string& name, bool& named) {
  named = save_without_tmpfile || walk::proc_fds() < 0;
  if (!named) {
    int fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail();
    named = true;
  }
  for (int attempt = 0; attempt < temp_name_attempts; ++attempt) {
    if (!temp_name(name)) return -EIO;
    int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return fail();
  }
  return -EEXIST;
}

struct Target {
  std::string name;
  bool exists = false;
  bool only_new = false;  // made only where nothing is: what came meanwhile is EEXIST
  struct stat old {};
};

// Puts the written file at name: over the old file with a rename, or for a new target
// under a name that must still be free. 0 or -errno; temp is cleared where it is gone.
int put_in_place(int dir, int fd, bool named, std::string& temp, const Target& t) {
  const char* name = t.name.c_str();
  if (named) {
    if (t.exists) return renameat(dir, temp.c_str(), dir, name) == 0 ? 0 : fail();
    if (renameat2(dir, temp.c_str(), dir, name, RENAME_NOREPLACE) == 0) return 0;
    // A file system without RENAME_NOREPLACE: a hard link never replaces either.
    if (errno != EINVAL || linkat(dir, temp.c_str(), dir, name, 0) != 0) return fail();
    unlinkat(dir, temp.c_str(), 0);
    temp.clear();
    return 0;
  }
  int procs = walk::proc_fds();
  if (procs < 0) return -ENOENT;
  std::string self = std::to_string(fd);
  if (!t.exists) return linkat(procs, self.c_str(), dir, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : fail();
  for (int attempt = 0;; ++attempt) {
    if (!temp_name(temp)) {
      temp.clear();
      return -EIO;
    }
    if (linkat(procs, self.c_str(), dir, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    if (errno != EEXIST || attempt == temp_name_attempts) {
      temp.clear();
      return fail();
    }
  }
  if (renameat(dir, temp.c_str(), dir, name) == 0) return 0;
  int e = fail();
  unlinkat(dir, temp.c_str(), 0);
  temp.clear();
  return e;
}

int write_into(int dir, const Target& t, const void* data, std::size_t length, FileAccess access) {
  std::string temp;
  bool named = false;
  int made = create_new_file(dir, access == FileAccess::owner_only ? 0600 : 0666, temp, named);
  if (made < 0) return made;
  Fd fd(made);
  // The owner first: a change of owner may clear mode bits.
  if (t.exists) keep_owner(fd.get(), t.old);
  int e = 0;
  if (access == FileAccess::owner_only && fchmod(fd.get(), 0600) != 0) e = fail();
  if (e == 0 && !write_all(fd.get(), data, length)) e = fail();
  // Two flushes per save, each for its own guarantee: the new file's data before it gets
  // its name (else a crash could leave an empty file where the old key was), and the folder
  // after the rename (else the new name could be lost and a command told "saved" undone).
  if (e == 0 && fsync(fd.get()) != 0) e = fail();
  if (e == 0) {
    at_step(SaveStep::before_rename);
    // The target as found, or still nothing: anything else came in meanwhile and is left alone.
    struct stat now {};
    bool there = fstatat(dir, t.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    if (there != t.exists || (there && !same_file(now, t.old)) || (!there && errno != ENOENT))
      e = t.only_new && there ? -EEXIST : -EAGAIN;
  }
  if (e == 0) e = put_in_place(dir, fd.get(), named, temp, t);
  if (e != 0 && named && !temp.empty()) unlinkat(dir, temp.c_str(), 0);
  if (e != 0) return e;
  // The second flush: the new file is in place either way, so a failure here changes nothing.
  fsync(dir);
  return 0;
}

// Saves into one folder take turns. Anyone who may read the folder may hold its lock, so
// a lock held too long does not stop the save: it goes on after a while without.
class FolderLock {
 public:
  static constexpr int longest_wait_ms = 3000;
  explicit FolderLock(int dir) {
    for (int waited_ms = 0; waited_ms < longest_wait_ms; ++waited_ms) {
      if (flock(dir, LOCK_EX | LOCK_NB) == 0) {
        dir_ = dir;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      timespec ms{0, 1000000};
      nanosleep(&ms, nullptr);
    }
  }
  ~FolderLock() {
    if (dir_ >= 0) flock(dir_, LOCK_UN);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int dir_ = -1;
};

int save(const char* path, const void* data, std::size_t length, FileAccess access, bool replace) {
  AccessScope scope(path);
  if (int refused = scope.refusal()) return -refused;
  // A new file only: the path names what is at its last name, a link included, and a name
  // with a slash after it names a folder, as open(O_CREAT) takes it.
  if (!replace && path[0] != '\0' && path[std::strlen(path) - 1] == '/') return -EISDIR;
  walk::Walked w;
  if (int e = walk::walk_for_access(path, walk::readable_folder | (replace ? 0u : walk::keep_last_link), w)) return e;
  if (!replace && w.exists) return -EEXIST;
  if (w.exists && !S_ISREG(w.st.st_mode)) return -walk::not_regular_error(w.st.st_mode);
  at_step(SaveStep::resolved);
  Fd dir;
  if (w.dir_readable) dir.take(w.dir);
  else dir.reset(openat(w.at(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail();
  at_step(SaveStep::folder_opened);
  FolderLock turn(dir.get());
  // Looked at again in turn: another save may have put its file there meanwhile.
  Target t;
  t.name = w.name;
  t.only_new = !replace;
  if (fstatat(dir.get(), t.name.c_str(), &t.old, AT_SYMLINK_NOFOLLOW) == 0) {
    t.exists = true;
    if (S_ISLNK(t.old.st_mode)) return -EAGAIN;  // came in since the walk: no save makes links
    if (!S_ISREG(t.old.st_mode)) return -walk::not_regular_error(t.old.st_mode);
    if (!replace) return -EEXIST;
    // Root replaces only the acting identity's own file where others may write.
    if (walk::others_may_write(w.folder) && geteuid() == 0 && t.old.st_uid != fs_uid_now()) return -EACCES;
  } else if (errno != ENOENT) {
    return fail();
  }
  return write_into(dir.get(), t, data, length, access);
}

// The public edge: 1, or 0 with errno.
int saved(int e) {
  if (e == 0) return 1;
  errno = -e;
  return 0;
}

}  // namespace

int replace_file(const char* path, const void* data, std::size_t length, FileAccess access) {
  return saved(save(path, data, length, access, true));
}

int create_file(const char* path, const void* data, std::size_t length, FileAccess access) {
  return saved(save(path, data, length, access, false));
}

}  // namespace qvk
