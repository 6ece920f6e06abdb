// SPDX-License-Identifier: BSD-2-Clause
#include "platform/walk.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/fsuid.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "platform/acting_user.h"

namespace qvk::walk {

namespace {

thread_local const ActingUser* acting = nullptr;

// As the kernel's own walk: at most this many links for one path, then ELOOP.
constexpr int max_links = 40;
// Inspecting, names are looked at by name from one handle in runs of at most this many, then
// the run is opened and checked: the kernel walks a run again for every name in it.
constexpr int names_per_run = 8;

int fail() { return -errno; }

bool sticky_for_all(const struct stat& folder) {
  return (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
}

uid_t fs_uid_now() { return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))); }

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

class Walk {
 public:
  Walk(unsigned flags, Owners* owners)
      : flags_(flags), rules_(flags & inspect ? Rules::inspect : rules_now()), owners_(owners) {}

  int run(const From& from, const std::string& path, Walked& w) {
    if (from.opened != nullptr) {
      own_.take(from.opened->dir);
      own_readable_ = from.opened->dir_readable;
      folder_ = from.opened->folder;
      count(folder_);
      if (int e = root_only(folder_)) return e;
    } else if (from.dir >= 0) {
      base_ = from.dir;
      folder_ = *from.folder;
      if (path.find('/') == std::string::npos) name_seen_ = from.name_seen;
      if (int e = root_only(folder_)) return e;
    } else {
      if (path.empty()) return -ENOENT;
      if (int e = start(path[0] == '/')) return e;
    }
    return loop(path, w);
  }

 private:
  bool has(unsigned flag) const { return (flags_ & flag) != 0; }
  bool inspecting() const { return rules_ == Rules::inspect; }
  int cur() const { return own_ ? own_.get() : base_; }

  int loop(std::string rest, Walked& w) {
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
      if (int e = look(name, st, last)) {
        if (e != -ENOENT || !last || name == "..") return e;
        w.name = name;
        return finish(w);
      }
      if (name != "..") {
        if (int e = may_meet(st)) return e;
      }
      if (S_ISLNK(st.st_mode) && last && has(keep_last_link) && name != "..") {
        w.name = name;
        w.exists = true;
        w.st = st;
        return finish(w);
      }
      if (S_ISLNK(st.st_mode)) {
        count(st);
        if (int e = root_only(st)) return e;
        if (int e = may_follow(st)) return e;
        if (++links > max_links) return -ELOOP;
        w.through_link = true;
        std::string to;
        if (int e = read_link(to)) return e;
        if (int e = flush()) return e;
        rest = to + rest.substr(at);
        at = 0;
        if (to[0] == '/') {
          if (int e = start(true)) return e;
        }
        continue;
      }
      if (last && name != "..") {
        // The file itself counts only where others may have put it there.
        if (has(count_last) || (S_ISREG(st.st_mode) && others_may_write(folder_))) {
          count(st);
          if (int e = root_only(st)) return e;
        }
        w.name = name;
        w.exists = true;
        w.st = st;
        return finish(w);
      }
      if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
      count(st);
      if (int e = root_only(st)) return e;
      if (int e = descend(st)) return e;
    }
  }

  // Where the walk ends: the folder it ends in (inspecting, its status is enough unless its
  // handle is wanted).
  int finish(Walked& w) {
    w.folder = folder_;
    if (inspecting() && !has(folder_handle)) return 0;
    if (int e = flush()) return e;
    if (!own_) {
      w.borrowed = base_;
      return 0;
    }
    w.dir_readable = own_readable_;
    w.dir.take(own_);
    return 0;
  }

  int start(bool absolute) {
    pending_.clear();
    pending_names_ = 0;
    own_readable_ = false;
    if (inspecting()) {
      // The root or working folder starts the run of names like any folder in it, by
      // name: the folder at the run's end is checked where a handle of it is wanted.
      own_.reset();
      base_ = AT_FDCWD;
      pending_.assign(1, absolute ? '/' : '.');
      if (fstatat(AT_FDCWD, pending_.c_str(), &folder_, 0) != 0) return fail();
    } else {
      own_.reset(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!own_ || !status_of(own_.get(), folder_)) return fail();
    }
    count(folder_);
    return root_only(folder_);
  }

  // The entry name of the present folder, not followed: inspecting, or for the last name, by
  // its name alone; else as a handle, to go on from.
  int look(const std::string& name, struct stat& st, bool last) {
    by_name_ = inspecting() || (last && name != "..");
    if (by_name_ && name_seen_ != nullptr && last && name != "..") {
      st = *name_seen_;
      return 0;
    }
    if (by_name_) {
      candidate_ = pending_;
      if (!pending_.empty() && pending_ != "/") candidate_ += '/';
      candidate_ += name;
      return fstatat(cur(), candidate_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
    }
    next_.reset(openat(cur(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return next_ && status_of(next_.get(), st) ? 0 : fail();
  }

  // Into the folder just looked at.
  int descend(const struct stat& st) {
    folder_ = st;
    if (!inspecting()) {
      own_.take(next_);
      own_readable_ = false;
      return 0;
    }
    pending_ = candidate_;
    return ++pending_names_ < names_per_run ? 0 : flush();
  }

  // The handle of the present folder, where it was only named so far; it must still be
  // the folder looked at.
  int flush() {
    if (pending_.empty()) return 0;
    Fd dir(openat(cur(), pending_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!dir || !status_of(dir.get(), st)) return fail();
    if (!same_file(st, folder_)) return -EAGAIN;
    own_.take(dir);
    own_readable_ = false;
    pending_.clear();
    pending_names_ = 0;
    return 0;
  }

  void count(const struct stat& st) {
    if (owners_ != nullptr) owners_->add(st);
  }

  // Root on its own path meets only its own.
  int root_only(const struct stat& st) const { return rules_ == Rules::as_root && st.st_uid != 0 ? -EACCES : 0; }

  // After the decision, in a folder that a group or others may write, only entries of the
  // acting identity or root: what a member put there later is not taken, link, file or
  // folder, whatever fs.protected_symlinks says.
  int may_meet(const struct stat& st) const {
    if (inspecting() || acting == nullptr || !others_may_write(folder_)) return 0;
    return st.st_uid == 0 || st.st_uid == acting->fs_uid() ? 0 : -EACCES;
  }

  int may_follow(const struct stat& link) const {
    bool refused = false;
    if (rules_ == Rules::as_root) refused = others_may_write(folder_);
    // fs.protected_symlinks, held whatever the setting: in a sticky folder everyone may
    // write, only the follower's links and the folder owner's.
    if (rules_ == Rules::as_user)
      refused = sticky_for_all(folder_) && link.st_uid != fs_uid_now() && link.st_uid != folder_.st_uid;
    return refused ? -EACCES : 0;
  }

  // The text of the link just looked at.
  int read_link(std::string& to) {
    to.assign(PATH_MAX, '\0');
    ssize_t n = by_name_ ? readlinkat(cur(), candidate_.c_str(), to.data(), to.size())
                         : readlinkat(next_.get(), "", to.data(), to.size());
    if (n < 0) return fail();
    if (n == static_cast<ssize_t>(to.size())) return -ENAMETOOLONG;
    to.resize(static_cast<std::size_t>(n));
    return to.empty() ? -ENOENT : 0;
  }

  unsigned flags_;
  Rules rules_;
  Owners* owners_;
  int base_ = -1;  // the caller's folder, where the walk starts from one
  Fd own_, next_;  // the present folder where the walk holds it; the entry looked at
  struct stat folder_ {};
  std::string pending_, candidate_;  // by name: the names walked from cur(), and the one looked at
  int pending_names_ = 0;
  bool by_name_ = false;
  bool own_readable_ = false;  // own_ was opened for reading, not O_PATH
  const struct stat* name_seen_ = nullptr;
};

// Whether openat2 is there, learnt at its first absence.
std::atomic<bool> no_openat2{false};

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

}  // namespace

bool status_of(int fd, struct stat& st) {
#if defined(__x86_64__) && defined(SYS_fstat)
  return syscall(SYS_fstat, fd, &st) == 0;
#else
  return fstat(fd, &st) == 0;
#endif
}

void Fd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

void Owners::add(const struct stat& st) {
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

int walk(const From& from, const std::string& path, unsigned flags, Walked& out, Owners* owners) {
  return Walk(flags, owners).run(from, path, out);
}

int walk_for_access(const char* path, unsigned flags, Walked& out) {
  const ActingUser::Decided* d = acting != nullptr ? acting->decided(path) : nullptr;
  std::string folder, name;
  int e = 0;
  bool walked = false;
  if (d != nullptr && d->dir >= 0) {
    walked = true;
    // A read right after the decision takes the file as the decision saw it; the open checks it.
    bool read = flags == 0 && d->name_seen;
    e = walk({.dir = d->dir, .folder = &d->folder, .name_seen = read ? &d->name_st : nullptr}, d->name, flags, out);
  } else if ((d != nullptr || geteuid() != 0) && split_last(path, folder, name)) {
    Walked opened;
    e = open_folder_no_links(folder, flags, opened);
    walked = e == 0;
    if (walked) e = walk({.opened = &opened}, name, flags, out);
    else if (e != -ELOOP && e != -ENOSYS && e != -EXDEV && e != -EINVAL && e != -EACCES) return e;
  }
  // Links on the way, or no openat2: name by name.
  if (!walked) e = walk({}, path, flags, out);
  if (e != 0) return e;
  if (d != nullptr && (!d->found || d->dev != out.folder.st_dev || d->ino != out.folder.st_ino)) return -EAGAIN;
  return 0;
}

bool split_last(const std::string& path, std::string& folder, std::string& name) {
  if (path.empty() || path.back() == '/') return false;
  std::size_t slash = path.rfind('/');
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return false;
  folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  return true;
}

int open_folder_no_links(const std::string& folder, unsigned flags, Walked& out) {
  if (no_openat2.load(std::memory_order_relaxed)) return -ENOSYS;
  open_how how{};
  how.flags = (flags & readable_folder ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  out.dir.reset(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how)));
  if (!out.dir) {
    if (errno == ENOSYS) no_openat2.store(true, std::memory_order_relaxed);
    return fail();
  }
  out.dir_readable = (flags & readable_folder) != 0;
  return status_of(out.dir.get(), out.folder) ? 0 : fail();
}

int proc_fds() {
  int known = proc_fd_folder.load();
  if (known >= 0) return known;
  static const bool forgotten_in_children = pthread_atfork(nullptr, nullptr, forget_parents_proc_fds) == 0;
  if (!forgotten_in_children) return -1;
  Fd dir(open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct statfs fs {};
  struct stat own {}, shown {};
  bool ok = dir && fstatfs(dir.get(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC && fstat(dir.get(), &own) == 0 &&
            fstatat(dir.get(), std::to_string(dir.get()).c_str(), &shown, 0) == 0 && same_file(own, shown);
  if (!ok) return -1;
  int fd = dir.get();
  if (proc_fd_folder.compare_exchange_strong(known, fd)) {
    dir.release();
    return fd;
  }
  return known;  // another thread's, as good
}

int open_for_reading(int dir, const char* name, int entry, const struct stat& seen, struct stat& info, bool wait) {
  const int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC | (wait ? 0 : O_NONBLOCK);
  int procs = entry >= 0 ? proc_fds() : -1;
  Fd fd(procs >= 0 ? openat(procs, std::to_string(entry).c_str(), flags) : openat(dir, name, flags | O_NOFOLLOW));
  // O_NONBLOCK stays: a regular file's reads never wait for it, and the rare file that
  // looks regular but would wait (a kernel log under /proc) fails with EAGAIN, not a hang.
  if (!fd || !status_of(fd.get(), info)) return fail();
  if (!same_file(info, seen)) return -EAGAIN;
  return fd.release();
}

const ActingUser* scope() { return acting; }
void set_scope(const ActingUser* a) { acting = a; }

}  // namespace qvk::walk
