// SPDX-License-Identifier: BSD-2-Clause
// The walk of a path, one name at a time from a handle, each name looked at without following
// it; a link's text takes its place, from / or from the link's folder, as the kernel does.
// Used by who acts (acting_user.h), by every open and save (save.h) and by the walk of a tree
// (tree.h); not by other units.
//
//   rules (from the flags and the thread's scope)  what it does at each entry
//   inspect (root deciding)        follows every link, counts every owner, refuses nothing
//   root's own path                only root's entries; no link where a group or others may write
//   as a user                      the kernel's fs.protected_symlinks rule, whatever the setting
//   after a decision (either)      in a folder a group or others may write, only the acting
//                                  identity's entries or root's
//
//   path            result
//   "a/b/key"       folder a/b, name "key", exists, its status (never a link's)
//   "a/b/new"       folder a/b, name "new", exists false (nothing there yet)
//   "a/b/" or "."   the folder itself: name empty, exists
//   "a/x/key"       -ENOENT where a/x is missing, -ENOTDIR where it is a file
//   41 links        -ELOOP, as the kernel
//
// Errors are -errno inside the unit; errno is set only at the public edges.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

namespace qvk {

class ActingUser;

namespace walk {

// A descriptor closed on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void take(Fd& other) { reset(other.release()); }

 private:
  int fd_;
};

// fstat of a descriptor. glibc asks the kernel by an empty name (fstatat with AT_EMPTY_PATH),
// which copies the name in first: where the kernel's stat layout is glibc's, the plain call.
bool status_of(int fd, struct stat& st);

inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
inline bool others_may_write(const struct stat& folder) { return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0; }
inline int not_regular_error(mode_t mode) { return S_ISDIR(mode) ? EISDIR : ENOTSUP; }

constexpr uid_t no_owner = static_cast<uid_t>(-1);

// The one user other than root who owns parts of a path, or that there are several.
struct Owners {
  uid_t user = no_owner;
  gid_t group = 0;  // of the user's first folder, else of their first entry
  bool group_of_folder = false;
  bool mixed = false;
  void add(const struct stat& st);
};

enum Flags : unsigned {
  inspect = 1u << 0,          // root deciding: every link followed, every owner counted
  folder_handle = 1u << 1,    // inspecting: the handle of the folder at the end is wanted too
  readable_folder = 1u << 2,  // the folder at the end opened for reading (a save locks and flushes it)
  keep_last_link = 1u << 3,   // a link as the last name is what the path names, not followed
  count_last = 1u << 4,       // inspecting: the entry at the end counts whatever its folder
  look_again = 1u << 5,       // a read: the last name looked at anew, not as the decision saw it
};

// Where a path ends: the folder it ends in and the entry there.
struct Walked {
  Fd dir;  // O_PATH, or readable where readable_folder was asked and could be had
  bool dir_readable = false;
  // The folder's handle: dir's, or where the walk ended in the folder it started from
  // (From::dir), that one, the caller's.
  int at() const { return dir ? dir.get() : borrowed; }
  int borrowed = -1;
  struct stat folder {};
  std::string name;  // empty when the path ends at a folder itself
  bool exists = false;
  bool through_link = false;  // a link was followed on the way
  struct stat st {};  // what is there, looked at by name: never a link unless keep_last_link
};

// Where a walk starts: the working or root folder as the path says; a folder walked before
// (dir: its handle stays the caller's, its owner counted already; folder: its status as
// found); or a folder opened before by open_folder_no_links, taken over and met as an entry.
struct From {
  int dir = -1;
  const struct stat* folder = nullptr;
  Walked* opened = nullptr;
  // With dir, for a path of one name only: what that name was found to be there a moment
  // ago, taken for a look at it (the access checks what it opens against it anyway).
  const struct stat* name_seen = nullptr;
};

// The one entry point: 0, or -errno. owners, when not null, counts who owns what is met.
int walk(const From& from, const std::string& path, unsigned flags, Walked& out, Owners* owners = nullptr);

// The walk of an access (an open or a save), by the thread's rules: a path of the command's
// decision starts from the folder handle the decision holds, or else must end in the folder
// the decision found (-EAGAIN else), so the kernel may walk its run of folders, no link
// followed; any other is walked name by name from / or ".".
int walk_for_access(const char* path, unsigned flags, Walked& out);

// The path as its folder and last name; false when it has no last name of its own
// ("/", "keys/", "..").
bool split_last(const std::string& path, std::string& folder, std::string& name);

// The folder of a path opened by the kernel in one call, no link followed on the way
// (openat2 with RESOLVE_NO_SYMLINKS): -ENOSYS where the kernel has no openat2, learnt once.
int open_folder_no_links(const std::string& folder, unsigned flags, Walked& out);

// This process's /proc/self/fd, opened once and checked; -1 without /proc.
int proc_fds();

// The regular file name of the folder dir, as seen there, opened for reading; reads never
// wait, but with wait (a FIFO or device that an option names), where the open and its reads
// wait as any program's. With entry, an O_PATH handle of that very file, it is reopened through proc_fds()
// where /proc is there, so that nothing put in its place meanwhile is opened (a device's
// driver is not woken); else it is opened by name, no link followed. Either way it is checked
// to be the file seen; info gets its status. The descriptor, or -errno (-EAGAIN: another
// file is there now).
int open_for_reading(int dir, const char* name, int entry, const struct stat& seen, struct stat& info, bool wait = false);

// The scope of the command running on this thread, null outside one (acting_user.cc).
const ActingUser* scope();
void set_scope(const ActingUser* acting);

}  // namespace walk
}  // namespace qvk
