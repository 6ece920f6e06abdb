// SPDX-License-Identifier: BSD-2-Clause
// Files as a Linux user has them: readers take regular files only, lines are read as the
// original runtime's text mode gave them, and a save replaces a file as a whole.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace qvk {

// Opens a regular file for reading without waiting on a FIFO or a device. Anything else
// gives -1 and errno: EISDIR for a folder, ENOTSUP for the other kinds. The file's status
// goes to info when it is not null. Reads never wait: where one would, it fails (EAGAIN).
int open_regular_file(const char* path, struct stat* info = nullptr);
// The same as a stream; null and errno when it cannot be opened.
std::FILE* open_regular_stream(const char* path);

// Successive lines of a stream, without their line feed. A carriage return just before a
// line feed is dropped, and a last line without a line feed is still a line. The stream is
// read ahead in blocks: nothing else may read it meanwhile.
class TextLines {
 public:
  enum Result { line, too_long, end };
  static constexpr std::size_t unlimited = std::string::npos;

  TextLines(std::FILE* stream, std::size_t max_length);
  // A line longer than max_length gives too_long with its first max_length bytes; the rest
  // of it is passed over. A read error ends the lines as the end of the file does.
  Result next(std::string& text);

 private:
  bool fill();

  std::FILE* stream_;
  std::size_t max_;
  std::vector<char> block_;
  std::size_t filled_ = 0, pos_ = 0;
};

// Writes all of data to fd, again after EINTR; false with errno (EIO for a write that took
// nothing) when it cannot. Safe in a signal handler.
bool write_all(int fd, const void* data, std::size_t length);

// Who may read a saved file.
enum class FileAccess {
  owner_only,   // 0600 whatever the umask: key material
  as_new_file,  // 0666 less the umask, as any new file gets
};

// Replaces the file at path as a whole: a new file in the target's folder, flushed and put
// in place with one rename. Links are followed by the kernel alone, so its protections
// (fs.protected_symlinks, fs.protected_regular) hold; a dangling link gets its target
// created. Every step after the receiving folder is found is relative to one handle on
// it. Run as root on a path of which another user owns a part (a folder on the way, a link,
// the same inside each link's target, the receiving folder, and the old file where others
// than the folder's owner may write the folder), the whole save runs with that user's
// file-system identity and the file is theirs; parts owned by two users give EACCES. Otherwise a replaced file keeps its
// owner and group where the process may set them. Anything but a regular file at the
// target is refused and left alone. On failure the old file stays byte for byte, nothing
// new remains, errno tells why, and the result is 0.
int replace_file(const char* path, const void* data, std::size_t length, FileAccess access);

// For tests only, null otherwise: called between the steps of a save, as the thread's
// file-system identity of that moment, so that a test can change the path meanwhile.
enum class SaveStep {
  resolved,       // the kernel has followed the path; the folder is not open yet
  folder_opened,  // the receiving folder is open; nothing is written yet
  before_rename,  // the new file is written and flushed, not yet in place
};
extern void (*save_step_hook)(SaveStep step);
// For tests only: saves as on a file system without O_TMPFILE, through a named temp file.
extern bool save_without_tmpfile;

}  // namespace qvk
