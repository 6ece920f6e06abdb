// SPDX-License-Identifier: BSD-2-Clause
#include "platform/files.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qvk {

void (*save_step_hook)(SaveStep step) = nullptr;
bool save_without_tmpfile = false;

namespace {

int not_regular_error(mode_t mode) { return S_ISDIR(mode) ? EISDIR : ENOTSUP; }

void at_step(SaveStep step) {
  if (save_step_hook != nullptr) save_step_hook(step);
}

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

 private:
  int fd_;
};

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Where the kernel says an open file is; false with errno when it cannot say.
bool real_path_of(int fd, std::string& path) {
  char buffer[PATH_MAX + 1];
  ssize_t n = readlink(proc_fd_path(fd).c_str(), buffer, sizeof buffer);
  if (n < 0) return false;
  if (n == static_cast<ssize_t>(sizeof buffer)) {
    errno = ENAMETOOLONG;
    return false;
  }
  path.assign(buffer, static_cast<std::size_t>(n));
  // Outside this process's root the kernel gives no usable path.
  if (path.empty() || path.front() != '/') {
    errno = ENOENT;
    return false;
  }
  return true;
}

void split_path(const std::string& path, std::string& folder, std::string& name) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder.assign(1, '.');
    name = path;
    return;
  }
  folder.assign(path, 0, slash == 0 ? 1 : slash);
  name = path.substr(slash + 1);
}

// As open() creates it, before the umask.
mode_t new_file_mode(FileAccess access) { return access == FileAccess::owner_only ? 0600 : 0666; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What a path names once the kernel has followed its links.
struct Target {
  std::string folder;  // the receiving folder: where the kernel found the file, or as typed for a new one
  std::string name;
  bool exists = false;   // old holds the file at folder/name
  bool dangling = false;  // a link to nothing yet: its target is made by create_through_link
  bool created = false;  // made by this save through a dangling link, so removed again if it fails
  struct stat old {};
};

bool found_at(int fd, Target& t) {
  if (fstat(fd, &t.old) != 0) return false;
  if (!S_ISREG(t.old.st_mode)) {
    errno = not_regular_error(t.old.st_mode);
    return false;
  }
  std::string real;
  if (!real_path_of(fd, real)) return false;
  split_path(real, t.folder, t.name);
  t.exists = true;
  return true;
}

// The kernel's own walk, links and all, so that fs.protected_symlinks holds for it.
bool resolve(const char* path, Target& t) {
  t = Target{};
  Fd fd(open(path, O_PATH | O_CLOEXEC));
  if (fd) return found_at(fd.get(), t);
  if (errno != ENOENT) return false;
  struct stat link {};
  if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
    t.dangling = true;
    return true;
  }
  split_path(path, t.folder, t.name);
  return true;
}

// The kernel creates a dangling link's target (fs.protected_symlinks and
// fs.protected_regular hold), an empty file that the save then replaces.
bool create_through_link(const char* path, mode_t mode, Target& t) {
  Fd fd(open(path, O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd || !found_at(fd.get(), t)) return false;
  t.created = true;
  return true;
}

// Takes back the empty file created through a dangling link, if it is still the one.
void remove_created(int dir, const Target& t) {
  if (!t.created) return;
  int error = errno;
  Fd own;
  if (dir < 0) {
    own.reset(open(t.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    dir = own.get();
  }
  struct stat now {};
  if (dir >= 0 && fstatat(dir, t.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, t.old) &&
      now.st_size == 0)
    unlinkat(dir, t.name.c_str(), 0);
  errno = error;
}

// The receiving folder, opened once: every later step is relative to it. An existing
// target must be in it still, as the kernel found it.
bool open_folder(const Target& t, Fd& dir) {
  if (t.exists) {
    dir.reset(open(t.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return false;
    struct stat now {};
    if (fstatat(dir.get(), t.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, t.old)) {
      errno = EAGAIN;
      return false;
    }
    return true;
  }
  // A new file: the folder as typed, its links followed by the kernel.
  dir.reset(open(t.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return static_cast<bool>(dir);
}

// --- Who a save as root runs as ---

constexpr uid_t no_owner = static_cast<uid_t>(-1);

// The one user other than root who owns any part of a path, or that there are several.
struct Owners {
  uid_t user = no_owner;
  bool mixed = false;
  void add(uid_t uid) {
    if (uid == 0 || uid == user) return;
    if (user == no_owner) user = uid;
    else mixed = true;
  }
};

// As the kernel's own walk: at most this many links for one path, then ELOOP.
constexpr int max_links = 40;

// Goes over path as the kernel's walk does, to count who owns each entry on the way: each
// folder, each link, and the same again inside every link's target (relative to the link's
// folder). It only inspects; the save's opens go through the kernel's walk alone. found
// tells whether the path ends at something; end is its status, else the status of the
// folder a new file would go into. The file at the end (whole is true) does not count.
bool walk_owners(const std::string& path, bool whole, Owners& owners, int& links, bool& found, struct stat& end) {
  found = false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/' || (i + 1 < path.size() && path[i + 1] != '/')) continue;
    std::string prefix = path.substr(0, i + 1);
    bool last = path.find_first_not_of('/', i + 1) == std::string::npos;
    struct stat st {};
    if (lstat(prefix.c_str(), &st) != 0) {
      if (!last || errno != ENOENT) return false;
      std::string folder, name;
      split_path(prefix, folder, name);
      return stat(folder.c_str(), &end) == 0;
    }
    if (!S_ISLNK(st.st_mode)) {
      if (!(last && whole)) owners.add(st.st_uid);
      found = last;
      end = st;
      continue;
    }
    owners.add(st.st_uid);
    if (++links > max_links) {
      errno = ELOOP;
      return false;
    }
    std::string to(PATH_MAX, '\0'), folder, name;
    ssize_t n = readlink(prefix.c_str(), to.data(), to.size());
    if (n < 0) return false;
    if (n == static_cast<ssize_t>(to.size())) {
      errno = ENAMETOOLONG;
      return false;
    }
    to.resize(static_cast<std::size_t>(n));
    if (to.empty() || to.front() != '/') {
      split_path(prefix, folder, name);
      to = folder + "/" + to;
    }
    if (!walk_owners(to, whole && last, owners, links, found, end)) return false;
    found = found && last;
  }
  return true;
}

// Owners of what the kernel passes through for path (walk_owners), each folder of the
// receiving folder's real path, and in a folder that others than its owner may write
// (/tmp), the old file's, which may be another user's trap there as fs.protected_regular
// has it. The walk must end where the kernel's did (t), else the path changed meanwhile.
// folder gets the receiving folder's status: dir's, or without it where the walk ended.
bool collect_owners(const char* path, int dir, const Target& t, Owners& owners, struct stat& folder) {
  int links = 0;
  bool found = false;
  struct stat end {};
  if (!walk_owners(path, true, owners, links, found, end)) return false;
  if (found != t.exists || (found && !same_file(end, t.old))) {
    errno = EAGAIN;
    return false;
  }
  if (dir < 0) {
    folder = end;
    return true;
  }
  if (fstat(dir, &folder) != 0) return false;
  std::string real;
  if (t.exists && (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) owners.add(t.old.st_uid);
  if (!real_path_of(dir, real)) return true;
  for (std::size_t slash = 0; slash != std::string::npos; slash = real.find('/', slash + 1)) {
    struct stat st {};
    if (stat(slash == 0 ? "/" : real.substr(0, slash).c_str(), &st) == 0) owners.add(st.st_uid);
  }
  owners.add(folder.st_uid);
  return true;
}

// This thread's file-system identity set to a user's, and back on every way out. From
// root, setfsuid also drops the capabilities that override file permissions, so the
// kernel checks every step as it would for that user. setfsuid, setfsgid and the raw
// setgroups call act on this thread only (glibc's setgroups would change every thread).
class FsIdentity {
 public:
  FsIdentity() = default;
  FsIdentity(const FsIdentity&) = delete;
  FsIdentity& operator=(const FsIdentity&) = delete;
  ~FsIdentity() {
    if (!switched_) return;
    int error = errno;
    setfsuid(old_uid_);
    setfsgid(old_gid_);
    syscall(SYS_setgroups, old_groups_.size(), old_groups_.data());
    errno = error;
  }

  // The user's primary group from the password database, else fallback_gid.
  bool become(uid_t uid, gid_t fallback_gid) {
    gid_t gid = fallback_gid;
    std::vector<gid_t> groups;
    std::vector<char> text(16384);
    passwd entry {}, *found = nullptr;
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
    old_uid_ = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
    old_gid_ = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
    if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return false;
    switched_ = true;
    setfsgid(gid);
    setfsuid(uid);
    // Both calls give the previous value: asked again, they tell whether the change held.
    if (static_cast<gid_t>(setfsgid(gid)) != gid || static_cast<uid_t>(setfsuid(uid)) != uid) {
      errno = EPERM;
      return false;
    }
    return true;
  }

 private:
  bool switched_ = false;
  uid_t old_uid_ = 0;
  gid_t old_gid_ = 0;
  std::vector<gid_t> old_groups_;
};

// --- Writing ---

// Root saving another user's file in root's own folders gives it back to that user. Where
// the process may not set the owner it still tries the group; a file system without owners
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
  std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(getpid()) << 32 ^
                    ++counter * 0x9E3779B97F4A7C15u;
  std::string name = ".qv-keygen-";
  for (int k = 0; k < 8; ++k, x /= 36) name += digits[x % 36];
  return name;
}

// The new file, not yet in the folder: an O_TMPFILE file has no name until it is
// linked, so a save cut short leaves nothing. Where the file system has no O_TMPFILE,
// a named one (named says so).
int create_new_file(int dir, mode_t mode, std::string& name, bool& named) {
  named = save_without_tmpfile;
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

// Puts the written file at name: over the old file with a rename, or for a new target
// under a name that must still be free.
bool put_in_place(int dir, int fd, bool named, std::string& temp, const Target& t) {
  const char* name = t.name.c_str();
  if (named) {
    if (t.exists) return renameat(dir, temp.c_str(), dir, name) == 0;
    if (renameat2(dir, temp.c_str(), dir, name, RENAME_NOREPLACE) == 0) return true;
    return errno == EINVAL && renameat(dir, temp.c_str(), dir, name) == 0;
  }
  std::string self = proc_fd_path(fd);
  if (!t.exists) return linkat(AT_FDCWD, self.c_str(), dir, name, AT_SYMLINK_FOLLOW) == 0;
  for (int attempt = 0;; ++attempt) {
    temp = temp_name();
    if (linkat(AT_FDCWD, self.c_str(), dir, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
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

bool write_into(int dir, const Target& t, const void* data, std::size_t length, FileAccess access, bool keep) {
  std::string temp;
  bool named = false;
  Fd fd(create_new_file(dir, new_file_mode(access), temp, named));
  if (!fd) return false;
  // The owner first: a change of owner may clear mode bits.
  if (keep) keep_owner(fd.get(), t.old);
  bool ok = (access != FileAccess::owner_only || fchmod(fd.get(), 0600) == 0) &&
            write_all(fd.get(), data, length) && fsync(fd.get()) == 0;
  if (ok) {
    at_step(SaveStep::before_rename);
    // The target as found, or still nothing: anything else came in meanwhile and is left alone.
    struct stat now {};
    bool there = fstatat(dir, t.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    if (there != t.exists || (there && !same_file(now, t.old)) || (!there && errno != ENOENT)) {
      errno = EAGAIN;
      ok = false;
    }
  }
  ok = ok && put_in_place(dir, fd.get(), named, temp, t);
  if (!ok && named) {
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

enum class Outcome { saved, failed, run_as_owner };

// One save as the thread's present file-system identity. Root, deciding, stops before
// writing anything when another user owns part of the path (owner tells who).
Outcome save_once(const char* path, const void* data, std::size_t length, FileAccess access, bool deciding,
                  bool keep, uid_t& owner, gid_t& owner_gid) {
  Target t;
  if (!resolve(path, t)) return Outcome::failed;
  at_step(SaveStep::resolved);
  Owners owners;
  struct stat folder {};
  // The receiving folder's group serves a user the password database does not know.
  auto decided = [&] {
    if (owners.mixed) {
      errno = EACCES;
      return Outcome::failed;
    }
    owner = owners.user;
    owner_gid = folder.st_gid;
    return Outcome::run_as_owner;
  };
  if (t.dangling) {
    if (deciding) {
      if (!collect_owners(path, -1, t, owners, folder)) return Outcome::failed;
      if (owners.mixed || owners.user != no_owner) return decided();
    }
    if (!create_through_link(path, new_file_mode(access), t)) return Outcome::failed;
  }
  Fd dir;
  if (!open_folder(t, dir)) {
    remove_created(-1, t);
    return Outcome::failed;
  }
  at_step(SaveStep::folder_opened);
  if (deciding) {
    if (!collect_owners(path, dir.get(), t, owners, folder)) {
      remove_created(dir.get(), t);
      return Outcome::failed;
    }
    if (owners.mixed || owners.user != no_owner) {
      remove_created(dir.get(), t);
      return decided();
    }
  }
  if (!write_into(dir.get(), t, data, length, access, keep && t.exists && !t.created)) {
    remove_created(dir.get(), t);
    return Outcome::failed;
  }
  return Outcome::saved;
}

}  // namespace

bool write_all(int fd, const void* data, std::size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (length > 0) {
    ssize_t w = write(fd, bytes, length);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    bytes += w;
    length -= static_cast<std::size_t>(w);
  }
  return true;
}

int open_regular_file(const char* path, struct stat* info) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat own;
  if (info == nullptr) info = &own;
  int error = 0;
  if (fstat(fd, info) != 0) error = errno;
  else if (!S_ISREG(info->st_mode)) error = not_regular_error(info->st_mode);
  // O_NONBLOCK stays: a regular file's reads never wait for it, and the rare file that
  // looks regular but would wait (a kernel log under /proc) fails with EAGAIN, not a hang.
  if (error != 0) {
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::FILE* open_regular_stream(const char* path) {
  int fd = open_regular_file(path);
  if (fd < 0) return nullptr;
  std::FILE* stream = fdopen(fd, "r");
  if (stream == nullptr) {
    int error = errno;
    close(fd);
    errno = error;
  }
  return stream;
}

TextLines::TextLines(std::FILE* stream, std::size_t max_length)
    : stream_(stream), max_(max_length), block_(64 * 1024) {}

bool TextLines::fill() {
  filled_ = std::fread(block_.data(), 1, block_.size(), stream_);
  pos_ = 0;
  return filled_ > 0;
}

TextLines::Result TextLines::next(std::string& text) {
  text.clear();
  bool any = false, ended = false, overflow = false;
  while (!ended && (pos_ < filled_ || fill())) {
    any = true;
    const char* start = block_.data() + pos_;
    std::size_t available = filled_ - pos_;
    const void* line_feed = std::memchr(start, '\n', available);
    std::size_t length = line_feed ? static_cast<std::size_t>(static_cast<const char*>(line_feed) - start) : available;
    // One byte over the limit is kept: it may be the carriage return of the line end.
    std::size_t room = max_ == unlimited ? length : text.size() > max_ ? 0 : max_ + 1 - text.size();
    text.append(start, std::min(length, room));
    overflow = overflow || length > room;
    pos_ += line_feed ? length + 1 : length;
    ended = line_feed != nullptr;
  }
  if (!any) return end;
  if (ended && !overflow && !text.empty() && text.back() == '\r') text.pop_back();
  if (overflow || text.size() > max_) {
    text.resize(max_);
    return too_long;
  }
  return line;
}

int replace_file(const char* path, const void* data, std::size_t length, FileAccess access) {
  if (path[0] == '\0') {
    errno = ENOENT;
    return 0;
  }
  bool root = geteuid() == 0;
  uid_t owner = no_owner;
  gid_t owner_gid = 0;
  Outcome outcome = save_once(path, data, length, access, root, true, owner, owner_gid);
  if (outcome == Outcome::run_as_owner) {
    // All again as that user: the file is theirs by construction, nothing to hand over.
    FsIdentity as_owner;
    if (!as_owner.become(owner, owner_gid)) return 0;
    outcome = save_once(path, data, length, access, false, false, owner, owner_gid);
  }
  return outcome == Outcome::saved ? 1 : 0;
}

}  // namespace qvk
