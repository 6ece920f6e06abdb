// SPDX-License-Identifier: BSD-2-Clause
#include "platform/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "platform/acting_user.h"
#include "platform/safe_path.h"
#include "platform/walk.h"

namespace qvk {

std::string TreePlace::path() const {
  if (name_.empty()) return folder_.empty() ? "/" : folder_;
  std::string path;
  path.reserve(folder_.size() + 1 + name_.size());
  path.append(folder_).append(1, '/').append(name_);
  return path;
}

namespace {

using walk::Fd;
using walk::no_owner;

// Folder handles held besides the top's: a deeper folder closes the oldest.
constexpr std::size_t handles_held = 8;

struct Entry {
  std::size_t name;  // offset in Frame::names; a zero byte ends the name there
  std::uint16_t length;
};

struct Frame {
  Fd dir;  // readable; closed while deeper folders hold the handles
  struct stat st {};
  uid_t user = no_owner;  // whose it is read as; no_owner: as the caller acts
  gid_t group = 0;
  std::size_t path_length = 0;  // of the walk's path, at this folder
  std::string names;
  std::vector<Entry> entries;
  std::size_t next = 0;  // the entry visited next; the one before is being visited
  bool lost = false;     // moved or replaced while a folder below was walked: left

  const char* name_of(std::size_t k) const { return names.data() + entries[k].name; }
  std::string_view view_of(std::size_t k) const { return {name_of(k), entries[k].length}; }
};

// The folder's entries that may be folders or regular files (the others are passed over as
// they are met anyway), sorted by their bytes; -errno where the listing broke off, what was
// read before kept.
int list(Frame& f) {
  alignas(dirent64) char buffer[32768];
  int error = 0;
  for (;;) {
    ssize_t got = getdents64(f.dir.get(), buffer, sizeof buffer);
    if (got < 0) error = -errno;
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* d = reinterpret_cast<const dirent64*>(buffer + at);
      at += d->d_reclen;
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      if (d->d_type != DT_DIR && d->d_type != DT_REG && d->d_type != DT_UNKNOWN) continue;
      f.entries.push_back({f.names.size(), static_cast<std::uint16_t>(name.size())});
      f.names.append(name).push_back('\0');
    }
  }
  f.names.shrink_to_fit();
  f.entries.shrink_to_fit();
  std::sort(f.entries.begin(), f.entries.end(), [&f](const Entry& a, const Entry& b) {
    return std::string_view(f.names.data() + a.name, a.length) < std::string_view(f.names.data() + b.name, b.length);
  });
  return error;
}

class TreeWalk {
 public:
  TreeWalk(const TreeVisitor& visitor, std::size_t& too_deep) : visitor_(visitor), too_deep_(too_deep) {}

  // folder: the path of a folder, with its slash.
  int run(const std::string& folder) {
    // The folder counts among the owners of the path: it is one of its folders.
    decided_.emplace(folder.c_str());
    if (int refused = decided_->refusal()) return refused;
    const ActingUser* scope = walk::scope();
    base_ = scope != nullptr && scope->fs_uid() != 0 ? scope->fs_uid() : no_owner;
    acting_ = base_;
    path_ = folder;
    while (!path_.empty() && path_.back() == '/') path_.pop_back();
    Fd top(open_folder(folder.c_str()));
    struct stat st {};
    if (!top || !walk::status_of(top.get(), st)) return errno;
    uid_t user = no_owner;
    gid_t group = 0;
    int e = owner_of(base_, 0, st, true, user, group);
    if (e == 0) e = enter(top.get(), st, user, group);
    if (e != 0) return -e;
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.lost || f.next == f.entries.size()) leave();
      else visit(f, f.next++);
    }
    return 0;
  }

 private:
  // Whose an entry is read as, given its folder's: where it counts (a folder; a file where a
  // group or others may write the folder), its owner unless root; -EACCES where that is
  // another user than the folder's.
  int owner_of(uid_t folder_user, gid_t folder_group, const struct stat& st, bool counts, uid_t& user,
               gid_t& group) const {
    user = folder_user;
    group = folder_group;
    if (!root_ || !counts || st.st_uid == 0) return 0;
    if (folder_user == no_owner) {
      user = st.st_uid;
      group = st.st_gid;
      return 0;
    }
    return st.st_uid == folder_user ? 0 : -EACCES;
  }

  // This thread's file-system identity as user's; where that cannot be, the caller's, and -errno.
  int act_as(uid_t user, gid_t group) {
    if (user == acting_) return 0;
    int e = user == base_ ? 0 : identity_.become(user, group);
    if (user == base_ || e != 0) identity_.restore();
    acting_ = e == 0 ? user : base_;
    return e;
  }

  // Into the folder that entry (a handle, O_PATH or not) is, met as st: opened for reading
  // as user, so that the kernel checks that user's rights, and listed. The walk's path
  // names it already.
  int enter(int entry, const struct stat& st, uid_t user, gid_t group) {
    if (int e = act_as(user, group)) return e;
    Fd dir(openat(entry, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat now {};
    if (!dir || !walk::status_of(dir.get(), now)) return -errno;
    if (!walk::same_file(now, st)) return -EAGAIN;
    Frame& f = frames_.emplace_back();
    f.dir.take(dir);
    f.st = now;
    f.user = user;
    f.group = group;
    f.path_length = path_.size();
    if (int e = list(f)) visitor_.failed(TreePlace(path_, {}), -e);
    ++held_;
    hold_few();
    return 0;
  }

  void visit(Frame& f, std::size_t k) {
    std::string_view name = f.view_of(k);
    // Every entry as the folder's user: its identity may have been left for a file's.
    if (int e = act_as(f.user, f.group)) {
      f.lost = true;
      return visitor_.failed(TreePlace(path_, {}), -e);
    }
    Fd entry(openat(f.dir.get(), f.name_of(k), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!entry || !walk::status_of(entry.get(), st)) return visitor_.failed(TreePlace(path_, name), errno);
    uid_t user = no_owner;
    gid_t group = 0;
    if (S_ISDIR(st.st_mode)) {
      if (frames_.size() > tree_depth_limit) {
        ++too_deep_;
        return;
      }
      int e = owner_of(f.user, f.group, st, true, user, group);
      std::size_t length = path_.size();
      path_.append(1, '/').append(name);
      if (e == 0) e = enter(entry.get(), st, user, group);
      if (e == 0) return;
      path_.resize(length);
      return visitor_.failed(TreePlace(path_, name), -e);
    }
    if (!S_ISREG(st.st_mode)) return;  // links, FIFOs, sockets, devices
    int e = owner_of(f.user, f.group, st, walk::others_may_write(f.st), user, group);
    if (e == 0) e = act_as(user, group);
    struct stat info {};
    int fd = e != 0 ? e : walk::open_for_reading(f.dir.get(), f.name_of(k), entry.get(), st, info);
    if (fd < 0) return visitor_.failed(TreePlace(path_, name), -fd);
    visitor_.file(fd, TreePlace(path_, name));
  }

  // Back to the folder above, opened again where its handle was closed.
  void leave() {
    std::size_t top = frames_.size() - 1;
    if (top > 0 && !frames_[top - 1].dir && !frames_[top - 1].lost) reopen(top - 1);
    if (frames_.back().dir) --held_;
    frames_.pop_back();
    if (!frames_.empty()) path_.resize(frames_.back().path_length);
  }

  // The folder at level, whose handle was closed: from ".." of the folder below while that is
  // held, else down from the nearest folder above that is held, each as its folder's entry by
  // name; each step must meet the folder met before. Where one cannot, it and the folders
  // below it are told as moved and left.
  void reopen(std::size_t level) {
    Frame& f = frames_[level];
    if (act_as(f.user, f.group) == 0 && frames_[level + 1].dir) {
      Fd up(openat(frames_[level + 1].dir.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (up && walk::status_of(up.get(), st) && walk::same_file(st, f.st)) {
        f.dir.take(up);
        ++held_;
        return hold_few();
      }
    }
    std::size_t from = level;
    while (!frames_[from].dir) --from;  // the top's is never closed
    for (std::size_t k = from + 1; k <= level; ++k) {
      Frame& above = frames_[k - 1];
      Frame& at = frames_[k];
      int e = act_as(above.user, above.group);
      Fd entry(e == 0 ? openat(above.dir.get(), above.name_of(above.next - 1), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1);
      struct stat st {};
      if (e == 0 && (!entry || !walk::status_of(entry.get(), st))) e = -errno;
      if (e == 0 && !walk::same_file(st, at.st)) e = -EAGAIN;
      if (e == 0) e = act_as(at.user, at.group);
      Fd dir(e == 0 ? openat(entry.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
      if (e == 0 && !dir) e = -errno;
      if (e != 0) {
        for (std::size_t j = k; j <= level; ++j) frames_[j].lost = true;
        visitor_.failed(TreePlace(path_.substr(0, at.path_length), {}), -e);
        return;
      }
      at.dir.take(dir);
      ++held_;
    }
    hold_few();
  }

  // No more handles than the top's and those of the deepest few folders.
  void hold_few() {
    for (std::size_t k = frames_.size() - 1; held_ > handles_held + 1 && k-- > 1;) {
      if (k + handles_held >= frames_.size() || !frames_[k].dir) continue;
      frames_[k].dir.reset();
      --held_;
    }
  }

  const TreeVisitor& visitor_;
  std::size_t& too_deep_;
  bool root_ = geteuid() == 0;
  uid_t base_ = no_owner;    // as the caller acts: the user its scope acts as, or no_owner
  uid_t acting_ = no_owner;  // as this thread acts now
  // Who acts for the top, and the walk's own changes within that scope, undone first.
  std::optional<ActingUser> decided_;
  FsIdentity identity_;
  std::deque<Frame> frames_;
  std::size_t held_ = 0;  // folder handles open
  std::string path_;      // of the folder at the end of frames_
};

}  // namespace

int walk_tree(const std::string& path, const TreeVisitor& visitor, std::size_t& too_deep) {
  if (path.empty()) return ENOENT;
  return TreeWalk(visitor, too_deep).run(path.ends_with('/') ? path : path + "/");
}

}  // namespace qvk
