// SPDX-License-Identifier: BSD-2-Clause
// Who acts on a path, and every open, create and save of the programs: paths are walked one
// name at a time from a handle, so that what is checked is what is used.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qvk {

// Who acts on the files of one command, for this thread, while the object lives. Made as
// root, it decides once, before any file is opened, whose the path is: a folder, link or
// existing file along it (inside links' targets too; the file only where others than root
// may write its folder) owned by another user makes it that user's, and every file access
// of this thread then runs with that user's file-system identity and groups, so the
// kernel's permission checks decide. Parts of two users are refused. Root's own paths are
// walked as root, with no link followed in a folder that a group or others may write.
// A file the command writes beside it (a .pub) takes no part in the decision: where any
// part of it belongs to another user than the one decided (anyone but root where root acts
// as root), the scope is refused. Made by another user, or inside another one, it changes
// nothing.
class ActingUser {
 public:
  explicit ActingUser(const char* path, const char* beside = nullptr);
  ~ActingUser();
  ActingUser(const ActingUser&) = delete;
  ActingUser& operator=(const ActingUser&) = delete;

  // 0, or why no one identity may act on the paths (EACCES); every file access fails then.
  int refusal() const { return refusal_; }
  // Whether the refusal is the file beside the path, another user's.
  bool beside_foreign() const { return beside_foreign_; }

  // The folder a path of the decision ends in, as the decision found it: an access to the
  // path must end in the same folder.
  struct Decided {
    std::string path;
    bool found = false;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  const Decided* decided(const char* path) const;
  // The file-system identity the accesses of the scope run as: 0 for root's own paths.
  uid_t fs_uid() const { return fs_uid_; }

 private:
  bool become(uid_t uid, gid_t fallback_gid);

  std::vector<Decided> decided_;
  bool active_ = false;
  int refusal_ = 0;
  bool beside_foreign_ = false;
  uid_t fs_uid_ = 0;
  bool switched_ = false;
  uid_t old_uid_ = 0;
  gid_t old_gid_ = 0;
  std::vector<gid_t> old_groups_;
};

// Opens a regular file for reading. Anything else gives -1 and errno (EISDIR for a folder,
// ENOTSUP for the other kinds) and is never opened for reading: a device's driver is not
// woken. The file's status goes to info when it is not null. Reads never wait: where one
// would, it fails (EAGAIN).
int open_regular_file(const char* path, struct stat* info = nullptr);

// Who may read a saved file.
enum class FileAccess {
  owner_only,   // 0600 whatever the umask: key material
  as_new_file,  // 0666 less the umask, as any new file gets
};

// Replaces the file at path as a whole: a new file in the target's folder, flushed and put
// in place with one rename. A link at the path stays and the file it ends at is replaced in
// its own folder; a dangling link gets its target made, never through anything that came
// in meanwhile. Every step after the walk is relative to the handle of the folder walked.
// Saves into one folder take turns (an advisory lock on it), so that two saves of one file
// side by side both succeed and the last stands whole. An old file keeps its owner and
// group where the acting identity may set them. Anything but a regular file at the target
// is refused and left alone. On failure the old file stays byte for byte, nothing new
// remains, errno tells why, and the result is 0.
int replace_file(const char* path, const void* data, std::size_t length, FileAccess access);
// The same where nothing is at path yet: 1, or 0 with errno EEXIST when something is.
int create_file(const char* path, const void* data, std::size_t length, FileAccess access);

// For tests only, null otherwise: called at these steps, as the thread's file-system
// identity of that moment, so that a test can change the path meanwhile.
enum class SaveStep {
  decided,        // who acts is decided; nothing is opened yet
  resolved,       // a save has walked the path to its folder and looked at the target
  folder_opened,  // the receiving folder is open for the save; it has not looked again yet
  before_rename,  // the new file is written and flushed, not yet in place
};
extern void (*save_step_hook)(SaveStep step);
// For tests only: saves as on a file system without O_TMPFILE, through a named temp file.
extern bool save_without_tmpfile;

}  // namespace qvk
