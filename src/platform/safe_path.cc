// SPDX-License-Identifier: BSD-2-Clause
#include "platform/safe_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "platform/files.h"

namespace qvk {

void (*save_step_hook)(SaveStep step) = nullptr;
bool save_without_tmpfile = false;

namespace {

// The scope of the command running on this thread.
thread_local const ActingUser* acting = nullptr;

int not_regular_error(mode_t mode) { return S_ISDIR(mode) ? EISDIR : ENOTSUP; }

void at_step(SaveStep step) {
  if (save_step_hook != nullptr) save_step_hook(step);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool others_may_write(const struct stat& folder) { return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

bool sticky_for_all(const struct stat& folder) {
  return (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
}

uid_t fs_uid_now() { return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))); }

// A descriptor closed on every way out, errno kept.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      int error = errno;
      close(fd_);
      errno = error;
    }
    fd_ = fd;
  }
  void release() { fd_ = -1; }
  void take(Fd& other) {
    reset(other.fd_);
    other.fd_ = -1;
  }

 private:
  int fd_;
};

// --- The walk ---

constexpr uid_t no_owner = static_cast<uid_t>(-1);
// As the kernel's own walk: at most this many links for one path, then ELOOP.
constexpr int max_links = 40;

// The one user other than root who owns parts of the paths, or that there are several.
struct Owners {
  uid_t user = no_owner;
  gid_t group = 0;  // of the user's first folder, else of their first entry
  bool group_of_folder = false;
  bool mixed = false;
  void add(const struct stat& st) {
    if (st.st_uid == 0) return;
    if (user == no_owner) user = st.st_uid;
    if (st.st_uid != user) {
      mixed = true;
      return;
    }
    if (group_of_folder) return;
    if (S_ISDIR(st.st_mode) || group == 0) group = st.st_gid;
    group_of_folder = S_ISDIR(st.st_mode);
  }
};

enum class Rules {
  inspect,  // root deciding: every link followed, every owner counted
  as_root,  // root's own path: only root's parts; no link where a group or others may write
  as_user,  // the kernel's rule for links in sticky folders everyone may write
};

// In a command's scope, as it decided: only the scope changes the thread's identity.
Rules rules_now() {
  if (acting != nullptr) return acting->fs_uid() == 0 ? Rules::as_root : Rules::as_user;
  return geteuid() == 0 && fs_uid_now() == 0 ? Rules::as_root : Rules::as_user;
}

// Where a path ends: the folder it ends in and the entry there, as handles where acting.
struct Walked {
  Fd dir;                     // O_PATH, or readable where the walk was asked for that and could
  bool dir_readable = false;
  struct stat folder {};
  std::string name;  // empty when the path ends at a folder itself
  bool exists = false;
  Fd file;
  struct stat st {};  // what is there: never a link
};

// A path as the folder it names and its last name; false when it has no last name of its
// own ("/", "keys/", "..").
bool split_last(const std::string& path, std::string& folder, std::string& name) {
  if (path.empty() || path.back() == '/') return false;
  std::size_t slash = path.rfind('/');
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return false;
  folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  return true;
}

// Goes over a path one name at a time, each looked at without following it; a link's text
// takes its place, from / or from the link's folder, as the kernel does. Acting, each name
// is opened (O_PATH) from the handle of the one before; where the kernel may walk a run of
// names by itself (no link on it, the folder at its end checked after), it does.
// Inspecting, names are looked at in runs from one handle, for the cost of one call each.
class Walk {
 public:
  // file_handle: the entry at the end is wanted as a handle (to read it), not just looked at.
  Walk(Rules rules, Owners* owners, bool file_handle = true)
      : rules_(rules), owners_(owners), file_handle_(file_handle) {}

  // fast: the folder the path ends in is checked after the walk (a decided path), so its
  // run of folders may be walked by the kernel, no link followed.
  bool run(const std::string& path, Walked& w, bool fast = false) {
    if (path.empty()) {
      errno = ENOENT;
      return false;
    }
    std::string folder, name;
    if (fast && rules_ != Rules::inspect && split_last(path, folder, name)) {
      open_how how{};
      // A save needs the folder readable (to lock and flush it); a read only a handle.
      how.flags = (file_handle_ ? O_PATH : O_RDONLY) | O_DIRECTORY | O_CLOEXEC;
      how.resolve = RESOLVE_NO_SYMLINKS;
      Fd dir(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how)));
      struct stat st {};
      if (dir && fstat(dir.get(), &st) == 0) return run_from(dir, st, name, w, !file_handle_);
      if (dir || (errno != ELOOP && errno != ENOSYS && errno != EXDEV && errno != EINVAL && errno != EACCES))
        return false;
    }
    if (!start(path[0] == '/')) return false;
    return loop(path, w);
  }

  // The names of rest from a folder walked before (its handle, taken, and status).
  bool run_from(Fd& dir, const struct stat& folder, const std::string& rest, Walked& w, bool readable = false) {
    own_.take(dir);
    own_readable_ = readable;
    folder_ = folder;
    return met(folder_) && loop(rest, w);
  }
  bool give_folder = false;  // inspecting: the handle of the folder at the end is wanted too
  bool keep_last_link = false;  // a link as the last name is what the path names, not followed
  bool count_last = false;      // inspecting: the entry at the end counts whatever its folder

  // The same from a handle that stays the caller's, its owner already counted.
  bool run_from(int dir, const struct stat& folder, const std::string& rest, Walked& w) {
    base_ = dir;
    folder_ = folder;
    return loop(rest, w);
  }

 private:
  bool loop(std::string rest, Walked& w) {
    std::size_t at = 0;
    int links = 0;
    for (;;) {
      while (at < rest.size() && rest[at] == '/') ++at;
      if (at == rest.size()) {
        w.st = folder_;
        w.exists = true;
        return finish(w);
      }
      std::size_t end = std::min(rest.find('/', at), rest.size());
      std::string name = rest.substr(at, end - at);
      at = end;
      bool last = end == rest.size();
      if (name == ".") continue;
      struct stat st {};
      if (!look(name, st, last)) {
        if (errno != ENOENT || !last || name == "..") return false;
        w.name = name;
        return finish(w);
      }
      if (name != ".." && !may_meet(st)) return false;
      if (S_ISLNK(st.st_mode) && last && keep_last_link && name != "..") {
        w.name = name;
        w.exists = true;
        w.st = st;
        return finish(w);
      }
      if (S_ISLNK(st.st_mode)) {
        if (!met(st) || !may_follow(st)) return false;
        if (++links > max_links) {
          errno = ELOOP;
          return false;
        }
        std::string to;
        if (!read_link(to) || !flush()) return false;
        rest = to + rest.substr(at);
        at = 0;
        if (to[0] == '/' && !start(true)) return false;
        continue;
      }
      if (last && name != "..") {
        // The file itself counts only where others may have put it there.
        if ((count_last || (S_ISREG(st.st_mode) && others_may_write(folder_))) && !met(st)) return false;
        w.name = name;
        w.exists = true;
        w.file.take(next_);
        w.st = st;
        return finish(w);
      }
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
      }
      if (!met(st) || !descend(st)) return false;
    }
  }

  bool inspecting() const { return rules_ == Rules::inspect; }
  int cur() const { return own_ ? own_.get() : base_; }

  // Where the walk ends: the folder it ends in (inspecting, its status is enough unless
  // give_folder).
  bool finish(Walked& w) {
    w.folder = folder_;
    if (inspecting() && !give_folder) return true;
    if (!flush()) return false;
    if (!own_) own_.reset(fcntl(base_, F_DUPFD_CLOEXEC, 0));
    w.dir_readable = own_readable_;
    w.dir.take(own_);
    return static_cast<bool>(w.dir);
  }

  bool start(bool absolute) {
    pending_.clear();
    pending_names_ = 0;
    own_readable_ = false;
    if (inspecting()) {
      // The root or working folder starts the run of names like any folder in it, by
      // name: the folder at the run's end is checked where a handle of it is wanted.
      own_.reset();
      base_ = AT_FDCWD;
      pending_.assign(1, absolute ? '/' : '.');
      return fstatat(AT_FDCWD, pending_.c_str(), &folder_, 0) == 0 && met(folder_);
    }
    own_.reset(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    return own_ && fstat(own_.get(), &folder_) == 0 && met(folder_);
  }

  // The entry name of the present folder, not followed: inspecting, or for the last name
  // where no handle of it is wanted, by its name alone.
  bool look(const std::string& name, struct stat& st, bool last) {
    by_name_ = inspecting() || (last && !file_handle_ && name != "..");
    if (by_name_) {
      candidate_ = pending_;
      if (!pending_.empty() && pending_ != "/") candidate_ += '/';
      candidate_ += name;
      return fstatat(cur(), candidate_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    next_.reset(openat(cur(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return next_ && fstat(next_.get(), &st) == 0;
  }

  // Into the folder just looked at.
  bool descend(const struct stat& st) {
    folder_ = st;
    if (!inspecting()) {
      own_.take(next_);
      own_readable_ = false;
      return true;
    }
    pending_ = candidate_;
    return ++pending_names_ < 8 || flush();
  }

  // The handle of the present folder, where it was only named so far; it must still be
  // the folder looked at.
  bool flush() {
    if (pending_.empty()) return true;
    Fd dir(openat(cur(), pending_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!dir || fstat(dir.get(), &st) != 0) return false;
    if (!same_file(st, folder_)) {
      errno = EAGAIN;
      return false;
    }
    own_.take(dir);
    own_readable_ = false;
    pending_.clear();
    pending_names_ = 0;
    return true;
  }

  // Counts who owns an entry on the way; root on its own path meets only its own.
  bool met(const struct stat& st) {
    if (owners_ != nullptr) owners_->add(st);
    if (rules_ == Rules::as_root && st.st_uid != 0) {
      errno = EACCES;
      return false;
    }
    return true;
  }

  // After the decision, in a folder that a group or others may write, only entries of the
  // acting identity or root: what a member put there later is not taken, link, file or
  // folder, whatever fs.protected_symlinks says.
  bool may_meet(const struct stat& st) const {
    if (inspecting() || acting == nullptr || !others_may_write(folder_)) return true;
    if (st.st_uid == 0 || st.st_uid == acting->fs_uid()) return true;
    errno = EACCES;
    return false;
  }

  bool may_follow(const struct stat& link) {
    bool refused = false;
    if (rules_ == Rules::as_root) refused = others_may_write(folder_);
    // fs.protected_symlinks, held whatever the setting: in a sticky folder everyone may
    // write, only the follower's links and the folder owner's.
    if (rules_ == Rules::as_user)
      refused = sticky_for_all(folder_) && link.st_uid != fs_uid_now() && link.st_uid != folder_.st_uid;
    if (refused) errno = EACCES;
    return !refused;
  }

  // The text of the link just looked at.
  bool read_link(std::string& to) {
    to.assign(PATH_MAX, '\0');
    ssize_t n = by_name_ ? readlinkat(cur(), candidate_.c_str(), to.data(), to.size())
                         : readlinkat(next_.get(), "", to.data(), to.size());
    if (n < 0) return false;
    if (n == static_cast<ssize_t>(to.size())) {
      errno = ENAMETOOLONG;
      return false;
    }
    to.resize(static_cast<std::size_t>(n));
    if (to.empty()) errno = ENOENT;
    return !to.empty();
  }

  Rules rules_;
  Owners* owners_;
  bool file_handle_;
  int base_ = -1;  // the caller's folder, where the walk starts from one
  Fd own_, next_;  // the present folder where the walk holds it; the entry looked at
  struct stat folder_ {};
  std::string pending_, candidate_;  // by name: the names walked from cur(), and the one looked at
  int pending_names_ = 0;
  bool by_name_ = false;
  bool own_readable_ = false;  // own_ was opened for reading, not O_PATH
};

// The thread's acting scope for one access when root runs outside a command's scope.
class OwnScope {
 public:
  explicit OwnScope(const char* path) {
    if (acting == nullptr && geteuid() == 0) own_.emplace(path);
  }
  // Whether the access may go on; errno when not.
  bool allowed() const {
    if (acting == nullptr || acting->refusal() == 0) return true;
    errno = acting->refusal();
    return false;
  }

 private:
  std::optional<ActingUser> own_;
};

// The walk of an access. A path of the command's decision must end in the folder the
// decision found (so the kernel may walk its run of folders); any other is walked name by
// name with every rule.
bool walk_for_access(const char* path, Walked& w, bool file_handle, bool follow_last = true) {
  const ActingUser::Decided* d = acting != nullptr ? acting->decided(path) : nullptr;
  Walk walk(rules_now(), nullptr, file_handle);
  walk.keep_last_link = !follow_last;
  if (!walk.run(path, w, d != nullptr || geteuid() != 0)) return false;
  if (d != nullptr && (!d->found || d->dev != w.folder.st_dev || d->ino != w.folder.st_ino)) {
    errno = EAGAIN;
    return false;
  }
  return true;
}

// The folder of this process's descriptors in /proc, opened once and known to be that: a
// proc file system's, showing its own handle as itself. Where /proc is not mounted (a
// chroot, a rescue system) or is something else, -1, and nothing is reached through it.
// The handle stays this process's own even if /proc is unmounted later; a forked child
// forgets the parent's (it would show the parent's descriptors) and opens its own.
std::atomic<int> proc_fd_folder{-1};

void forget_parents_proc_fds() {
  int fd = proc_fd_folder.exchange(-1);
  if (fd >= 0) close(fd);
}

int proc_fds() {
  int known = proc_fd_folder.load();
  if (known >= 0) return known;
  static const bool forgotten_in_children = pthread_atfork(nullptr, nullptr, forget_parents_proc_fds) == 0;
  if (!forgotten_in_children) return -1;
  int error = errno;
  Fd dir(open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct statfs fs {};
  struct stat own {}, shown {};
  bool ok = dir && fstatfs(dir.get(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC && fstat(dir.get(), &own) == 0 &&
            fstatat(dir.get(), std::to_string(dir.get()).c_str(), &shown, 0) == 0 && same_file(own, shown);
  errno = error;
  if (!ok) return -1;
  int fd = dir.get();
  if (proc_fd_folder.compare_exchange_strong(known, fd)) {
    dir.release();
    return fd;
  }
  return known;  // another thread's, as good
}

// --- Writing ---

// Root saving another user's file in root's own folders gives it back to that user. Where
// the identity may not set the owner it still tries the group; a file system without owners
// keeps its own. None of this fails the save: the data matters more than who owns it.
void keep_owner(int fd, const struct stat& old) {
  if (fchown(fd, old.st_uid, old.st_gid) == 0 || errno != EPERM) return;
  [[maybe_unused]] int group_only = fchown(fd, static_cast<uid_t>(-1), old.st_gid);
}

std::string temp_name() {
  static std::uint64_t counter = 0;
  constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Only to make names differ (a name taken is tried again): a child's copy may stay.
  static const pid_t pid = getpid();
  std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(pid) << 32 ^
                    ++counter * 0x9E3779B97F4A7C15u;
  std::string name = ".qv-keygen-";
  for (int k = 0; k < 8; ++k, x /= 36) name += digits[x % 36];
  return name;
}

// The new file, not yet in the folder: an O_TMPFILE file has no name until it is linked
// (through /proc), so a save cut short leaves nothing. Without O_TMPFILE or /proc, a named
// one made only where nothing was (named says so).
int create_new_file(int dir, mode_t mode, std::string& name, bool& named) {
  named = save_without_tmpfile || proc_fds() < 0;
  int fd = -1;
  if (!named) {
    fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    named = true;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = temp_name();
    fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

struct Target {
  std::string name;
  bool exists = false;
  bool only_new = false;  // made only where nothing is: what came meanwhile is EEXIST
  struct stat old {};
};

// Puts the written file at name: over the old file with a rename, or for a new target
// under a name that must still be free.
bool put_in_place(int dir, int fd, bool named, std::string& temp, const Target& t) {
  const char* name = t.name.c_str();
  if (named) {
    if (t.exists) return renameat(dir, temp.c_str(), dir, name) == 0;
    if (renameat2(dir, temp.c_str(), dir, name, RENAME_NOREPLACE) == 0) return true;
    // A file system without RENAME_NOREPLACE: a hard link never replaces either.
    if (errno != EINVAL || linkat(dir, temp.c_str(), dir, name, 0) != 0) return false;
    unlinkat(dir, temp.c_str(), 0);
    temp.clear();
    return true;
  }
  int procs = proc_fds();
  if (procs < 0) {
    errno = ENOENT;
    return false;
  }
  std::string self = std::to_string(fd);
  if (!t.exists) return linkat(procs, self.c_str(), dir, name, AT_SYMLINK_FOLLOW) == 0;
  for (int attempt = 0;; ++attempt) {
    temp = temp_name();
    if (linkat(procs, self.c_str(), dir, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    if (errno != EEXIST || attempt == 100) {
      temp.clear();
      return false;
    }
  }
  if (renameat(dir, temp.c_str(), dir, name) == 0) return true;
  int error = errno;
  unlinkat(dir, temp.c_str(), 0);
  temp.clear();
  errno = error;
  return false;
}

bool write_into(int dir, const Target& t, const void* data, std::size_t length, FileAccess access) {
  std::string temp;
  bool named = false;
  Fd fd(create_new_file(dir, access == FileAccess::owner_only ? 0600 : 0666, temp, named));
  if (!fd) return false;
  // The owner first: a change of owner may clear mode bits.
  if (t.exists) keep_owner(fd.get(), t.old);
  bool ok = (access != FileAccess::owner_only || fchmod(fd.get(), 0600) == 0) &&
            write_all(fd.get(), data, length) && fsync(fd.get()) == 0;
  if (ok) {
    at_step(SaveStep::before_rename);
    // The target as found, or still nothing: anything else came in meanwhile and is left alone.
    struct stat now {};
    bool there = fstatat(dir, t.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    if (there != t.exists || (there && !same_file(now, t.old)) || (!there && errno != ENOENT)) {
      errno = t.only_new && there ? EEXIST : EAGAIN;
      ok = false;
    }
  }
  ok = ok && put_in_place(dir, fd.get(), named, temp, t);
  if (!ok && named && !temp.empty()) {
    int error = errno;
    unlinkat(dir, temp.c_str(), 0);
    errno = error;
  }
  if (!ok) return false;
  // The rename is only durable once the folder is on disk too; the new file is in
  // place either way, so a failure here changes nothing.
  fsync(dir);
  return true;
}

// Saves into one folder take turns. Anyone who may read the folder may hold its lock, so
// a lock held too long does not stop the save: it goes on after a while without.
class FolderLock {
 public:
  explicit FolderLock(int dir) {
    for (int waited_ms = 0; waited_ms < 3000; ++waited_ms) {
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
    if (dir_ < 0) return;
    int error = errno;
    flock(dir_, LOCK_UN);
    errno = error;
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int dir_ = -1;
};

int save(const char* path, const void* data, std::size_t length, FileAccess access, bool replace) {
  OwnScope scope(path);
  if (!scope.allowed()) return 0;
  Walked w;
  // A new file only: the path names what is at its last name, a link included, and a name
  // with a slash after it names a folder, as open(O_CREAT) takes it.
  if (!replace && path[0] != '\0' && path[std::strlen(path) - 1] == '/') {
    errno = EISDIR;
    return 0;
  }
  if (!walk_for_access(path, w, false, replace)) return 0;
  if (!replace && w.exists) {
    errno = EEXIST;
    return 0;
  }
  if (w.exists && !S_ISREG(w.st.st_mode)) {
    errno = not_regular_error(w.st.st_mode);
    return 0;
  }
  at_step(SaveStep::resolved);
  Fd dir;
  if (w.dir_readable) dir.take(w.dir);
  else dir.reset(openat(w.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;
  at_step(SaveStep::folder_opened);
  FolderLock turn(dir.get());
  // Looked at again in turn: another save may have put its file there meanwhile.
  Target t;
  t.name = w.name;
  t.only_new = !replace;
  if (fstatat(dir.get(), t.name.c_str(), &t.old, AT_SYMLINK_NOFOLLOW) == 0) {
    t.exists = true;
    int error = 0;
    if (S_ISLNK(t.old.st_mode)) error = EAGAIN;  // came in since the walk: no save makes links
    else if (!S_ISREG(t.old.st_mode)) error = not_regular_error(t.old.st_mode);
    else if (!replace) error = EEXIST;
    // Root replaces only the acting identity's own file where others may write.
    else if (others_may_write(w.folder) && geteuid() == 0 && t.old.st_uid != fs_uid_now()) error = EACCES;
    if (error != 0) {
      errno = error;
      return 0;
    }
  } else if (errno != ENOENT) {
    return 0;
  }
  return write_into(dir.get(), t, data, length, access) ? 1 : 0;
}

}  // namespace

// --- Who acts ---

// A change of the file-system identity makes the process dumpable again, as fs.suid_dumpable
// says: a core then would hold what root read. The process stays as it made itself at start.
namespace {
void stay_undumpable() { prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }
}  // namespace

ActingUser::ActingUser(const char* path, const char* beside) {
  if (acting != nullptr || geteuid() != 0) return;
  Owners owners, beside_owners;
  // The identity file and its .pub share their folder: it is walked once.
  std::string folder, name, beside_folder, beside_name;
  Fd folder_dir;
  struct stat folder_st {};
  bool shared = beside != nullptr && split_last(path, folder, name) && split_last(beside, beside_folder, beside_name) &&
                folder == beside_folder;
  if (shared) {
    Walked f;
    Walk to_folder(Rules::inspect, &owners);
    to_folder.give_folder = true;
    shared = to_folder.run(folder + "/", f);
    folder_dir.take(f.dir);
    folder_st = f.folder;
  }
  for (const char* p : {path, beside}) {
    if (p == nullptr) continue;
    bool is_beside = p == beside;
    Decided d;
    d.path = p;
    Walked w;
    Walk walk(Rules::inspect, is_beside ? &beside_owners : &owners);
    walk.count_last = is_beside;
    bool ok = shared ? walk.run_from(folder_dir.get(), folder_st, is_beside ? beside_name : name, w) : walk.run(d.path, w);
    // A path that does not lead anywhere yet: what was met counts; the command then fails on it.
    if (ok) {
      d.found = true;
      d.dev = w.folder.st_dev;
      d.ino = w.folder.st_ino;
    }
    decided_.push_back(std::move(d));
  }
  active_ = true;
  acting = this;
  at_step(SaveStep::decided);
  beside_foreign_ = beside_owners.mixed || (beside_owners.user != no_owner && beside_owners.user != owners.user);
  if (owners.mixed || beside_foreign_) refusal_ = EACCES;
  else if (owners.user != no_owner && !become(owners.user, owners.group)) refusal_ = errno != 0 ? errno : EPERM;
  fs_uid_ = switched_ ? owners.user : fs_uid_now();
}

const ActingUser::Decided* ActingUser::decided(const char* path) const {
  for (const Decided& d : decided_)
    if (d.path == path) return &d;
  return nullptr;
}

ActingUser::~ActingUser() {
  if (!active_) return;
  acting = nullptr;
  if (!switched_) return;
  int error = errno;
  setfsuid(old_uid_);
  setfsgid(old_gid_);
  syscall(SYS_setgroups, old_groups_.size(), old_groups_.data());
  stay_undumpable();
  errno = error;
}

// From root, setfsuid also drops the capabilities that override file permissions, so the
// kernel checks every step as it would for that user. setfsuid, setfsgid and the raw
// setgroups call act on this thread only (glibc's setgroups would change every thread).
// The group is the user's primary group from the password database, else fallback_gid.
bool ActingUser::become(uid_t uid, gid_t fallback_gid) {
  gid_t gid = fallback_gid;
  std::vector<gid_t> groups;
  std::vector<char> text(16384);
  passwd entry{}, *found = nullptr;
  if (getpwuid_r(uid, &entry, text.data(), text.size(), &found) == 0 && found != nullptr) {
    gid = entry.pw_gid;
    int count = 16;
    for (;;) {
      groups.resize(static_cast<std::size_t>(count));
      int before = count;
      if (getgrouplist(entry.pw_name, gid, groups.data(), &count) >= 0) break;
      if (count <= before) count = before * 2;
    }
    groups.resize(static_cast<std::size_t>(count));
  } else {
    groups = {gid};
  }
  int old_count = getgroups(0, nullptr);
  if (old_count < 0) return false;
  old_groups_.resize(static_cast<std::size_t>(old_count));
  if (getgroups(old_count, old_groups_.data()) != old_count) return false;
  // An id of -1 changes nothing and gives the present one.
  old_uid_ = fs_uid_now();
  old_gid_ = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
  if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return false;
  switched_ = true;
  setfsgid(gid);
  setfsuid(uid);
  stay_undumpable();
  // Both calls give the previous value: asked again, they tell whether the change held.
  if (static_cast<gid_t>(setfsgid(gid)) != gid || static_cast<uid_t>(setfsuid(uid)) != uid) {
    errno = EPERM;
    return false;
  }
  return true;
}

// --- Opening and saving ---

int open_regular_file(const char* path, struct stat* info) {
  OwnScope scope(path);
  if (!scope.allowed()) return -1;
  Walked w;
  if (!walk_for_access(path, w, true)) return -1;
  if (!w.exists) {
    errno = ENOENT;
    return -1;
  }
  if (!S_ISREG(w.st.st_mode)) {
    errno = not_regular_error(w.st.st_mode);
    return -1;
  }
  // The very file walked, through /proc; without it by name in the walked folder, no link
  // followed, and checked before any read.
  int procs = proc_fds();
  int fd = procs >= 0 ? openat(procs, std::to_string(w.file.get()).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                      : openat(w.dir.get(), w.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat own {};
  if (info == nullptr) info = &own;
  // O_NONBLOCK stays: a regular file's reads never wait for it, and the rare file that
  // looks regular but would wait (a kernel log under /proc) fails with EAGAIN, not a hang.
  int error = fstat(fd, info) != 0 ? errno : !same_file(*info, w.st) ? EAGAIN : 0;
  if (error != 0) {
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int replace_file(const char* path, const void* data, std::size_t length, FileAccess access) {
  return save(path, data, length, access, true);
}

int create_file(const char* path, const void* data, std::size_t length, FileAccess access) {
  return save(path, data, length, access, false);
}

}  // namespace qvk
