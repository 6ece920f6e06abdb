// SPDX-License-Identifier: BSD-2-Clause
// The walk of a folder and everything below it, for any command that reads a tree. No tree a
// user can make stops it or fills the memory:
// - it loops, it does not recurse; folders more than tree_depth_limit levels below the top are
//   counted and passed over;
// - it holds a few folder handles only: a folder left for a deeper one is closed and opened
//   again on the way back, from ".." of the folder below or down from one still held, each
//   step checked to be the folder met before (device and inode), so that folders moved
//   meanwhile do not lead it elsewhere;
// - it keeps one path, that of the present folder, and the names of the present folders'
//   entries not visited yet; a file's path is made when the caller asks for it.
// Every entry is taken as an O_PATH handle of its name, no link followed, and what is read is
// that very entry: links, FIFOs, sockets and devices are passed over, never opened.
//
// Run as root, each folder is read as the user it belongs to, as a single file is (see
// acting_user.h): the folders from the top down decide, and where a group or others may write
// a folder, a file's owner too.
//
//   the owners met, from the caller's decision down to the entry   read as
//   only root                                                     root
//   root and user U                                               U
//   users U and V                                                 no one: told, EACCES
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qvk {

inline constexpr std::size_t tree_depth_limit = 1024;

// An entry as the walk met it: the path of its folder and its name there.
class TreePlace {
 public:
  TreePlace(const std::string& folder, std::string_view name) : folder_(folder), name_(name) {}
  // The folder's path, "/" and the name; the folder itself where the name is empty.
  std::string path() const;

 private:
  const std::string& folder_;
  std::string_view name_;
};

struct TreeVisitor {
  // A regular file open for reading: the descriptor is the visitor's to close.
  std::function<void(int fd, const TreePlace& place)> file;
  // An entry that could not be read, with errno's value (EAGAIN: it was moved or replaced
  // while the walk went on).
  std::function<void(const TreePlace& place, int error)> failed;
};

// Walks every entry below the folder at path, in the order of their names' bytes, a folder's
// entries before the entries after it. Run as root outside a command's scope, it decides who
// acts for path as a folder's path ("DIR/": the folder's own owner counts), then opens it as
// open_folder does; within a scope, the scope's user reads all that is not refused. The path's
// last slashes are not part of the paths made. 0, or errno where the folder itself cannot be
// read; the folders passed over for their depth are counted in too_deep.
int walk_tree(const std::string& path, const TreeVisitor& visitor, std::size_t& too_deep);

}  // namespace qvk
