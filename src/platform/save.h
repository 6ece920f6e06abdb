// SPDX-License-Identifier: BSD-2-Clause
// The save steps: a file replaced or created as a whole, in the folder the walk found.
//
//   at the path (walked as the thread's scope says)   replace_file          create_file
//   a regular file                                   replaced in one rename  0, EEXIST
//   nothing                                          made                    made
//   a link                                           its target replaced     0, EEXIST
//                                                    (a dangling one made)
//   a folder / FIFO, socket, device                  0, EISDIR / ENOTSUP     0, EEXIST
//   a target changed while the save ran              0, EAGAIN               0, EEXIST
//   another's file where others may write, as root   0, EACCES               -
//
// The new file is written whole and flushed before it gets its name (O_TMPFILE linked through
// /proc, else a named temp file .qv-keygen-*), so a failed save leaves the old file byte for
// byte and nothing new.
#pragma once

#include <cstddef>

namespace qvk {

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
