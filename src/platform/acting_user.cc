// SPDX-License-Identifier: BSD-2-Clause
#include "platform/acting_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/save.h"
#include "platform/walk.h"

namespace qvk {

namespace {

using walk::Owners;

uid_t fs_uid_now() { return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))); }

// A change of the file-system identity makes the process dumpable again, as fs.suid_dumpable
// says: a core then would hold what root read. The process stays as it made itself at start.
void stay_undumpable() { prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

// The folder of the thread's last decision, kept for the next paths in it: files of one
// folder share its walk and its handle, once the folder the path names now is found to be it
// still (device, inode, owner, group and mode).
struct SharedFolder {
  std::string path;
  walk::Fd dir;  // O_PATH
  struct stat st {};
  Owners owners;  // of what the walk to it met
  unsigned batch = 0;  // the batch in which the path was found to name it still
  void clear() {
    path.clear();
    dir.reset();
    owners = Owners{};
    batch = 0;
  }
};
thread_local SharedFolder last_folder;

// The thread's DecisionBatch (0: none), and the effective identity it found at its start:
// nothing in a batch changes it.
thread_local unsigned batch_now = 0;
thread_local unsigned batches = 0;
thread_local uid_t batch_euid = 0;

uid_t effective_uid() { return batch_now != 0 ? batch_euid : geteuid(); }

// In a batch that looked the path up already, the held handle's status: which folder is read
// no longer depends on the path, but its rules do on the folder's owner, group and mode.
bool same_folder_still(SharedFolder& f, const std::string& path) {
  if (!f.dir || f.path != path) return false;
  bool by_path = batch_now == 0 || f.batch != batch_now;
  struct stat now {};
  if (by_path ? fstatat(AT_FDCWD, path.c_str(), &now, 0) != 0 : !walk::status_of(f.dir.get(), now)) return false;
  bool same = walk::same_file(now, f.st) && now.st_uid == f.st.st_uid && now.st_gid == f.st.st_gid &&
              now.st_mode == f.st.st_mode;
  if (same) f.batch = batch_now;
  return same;
}

// The folder path ends in, walked as root deciding, or the thread's last one where it is that
// still; null where it cannot be walked.
const SharedFolder* folder_of(const std::string& folder) {
  if (same_folder_still(last_folder, folder)) return &last_folder;
  last_folder.clear();
  walk::Walked f;
  if (walk::walk({}, folder + "/", walk::inspect | walk::folder_handle, f, &last_folder.owners) != 0 || !f.dir) {
    last_folder.clear();
    return nullptr;
  }
  last_folder.path = folder;
  last_folder.dir.take(f.dir);
  last_folder.st = f.folder;
  last_folder.batch = batch_now;
  return &last_folder;
}

}  // namespace

ActingUser::ActingUser(const char* path, const char* beside) {
  if (walk::scope() != nullptr || effective_uid() != 0) return;
  Owners owners, beside_owners;
  std::string folder, name, beside_folder, beside_name;
  const SharedFolder* shared = walk::split_last(path, folder, name) ? folder_of(folder) : nullptr;
  if (shared != nullptr) owners = shared->owners;
  // The .pub is in the same folder unless the path has no name of its own.
  bool beside_shared = beside != nullptr && shared != nullptr && walk::split_last(beside, beside_folder, beside_name) &&
                       beside_folder == folder;
  for (const char* p : {path, beside}) {
    if (p == nullptr) continue;
    bool is_beside = p == beside;
    bool from_shared = is_beside ? beside_shared : shared != nullptr;
    Decided d;
    d.path = p;
    walk::Walked w;
    unsigned flags = walk::inspect | (is_beside ? walk::count_last : 0u);
    Owners* counted = is_beside ? &beside_owners : &owners;
    int e = from_shared ? walk::walk({.dir = shared->dir.get(), .folder = &shared->st},
                                     is_beside ? beside_name : name, flags, w, counted)
                        : walk::walk({}, d.path, flags, w, counted);
    // A path that does not lead anywhere yet: what was met counts; the command then fails on it.
    if (e == 0) {
      d.found = true;
      d.dev = w.folder.st_dev;
      d.ino = w.folder.st_ino;
      if (from_shared) {
        d.dir = shared->dir.get();
        d.name = is_beside ? beside_name : name;
        d.folder = shared->st;
        d.name_seen = w.exists && !w.through_link && S_ISREG(w.st.st_mode);
        d.name_st = w.st;
      }
    }
    decided_.push_back(std::move(d));
  }
  active_ = true;
  walk::set_scope(this);
  if (save_step_hook != nullptr) save_step_hook(SaveStep::decided);
  beside_foreign_ = beside_owners.mixed || (beside_owners.user != walk::no_owner && beside_owners.user != owners.user);
  if (owners.mixed || beside_foreign_) refusal_ = EACCES;
  else if (owners.user != walk::no_owner) refusal_ = -identity_.become(owners.user, owners.group);
  // Root as root: no one but a scope changes the file-system identity.
  fs_uid_ = identity_.switched() ? owners.user : 0;
}

const ActingUser::Decided* ActingUser::decided(const char* path) const {
  for (const Decided& d : decided_)
    if (d.path == path) return &d;
  return nullptr;
}

ActingUser::~ActingUser() {
  if (!active_) return;
  walk::set_scope(nullptr);
  identity_.restore();
}

void FsIdentity::restore() {
  if (!switched_) return;
  int error = errno;
  setfsuid(old_uid_);
  setfsgid(old_gid_);
  syscall(SYS_setgroups, old_groups_.size(), old_groups_.data());
  switched_ = false;
  stay_undumpable();
  errno = error;
}

// From root, setfsuid also drops the capabilities that override file permissions, so the
// kernel checks every step as it would for that user. setfsuid, setfsgid and the raw
// setgroups call act on this thread only (glibc's setgroups would change every thread).
int FsIdentity::become(uid_t uid, gid_t fallback_gid) {
  if (uid != known_uid_) {
    known_gid_ = fallback_gid;
    known_groups_.clear();
    std::vector<char> text(16384);
    passwd entry{}, *found = nullptr;
    if (getpwuid_r(uid, &entry, text.data(), text.size(), &found) == 0 && found != nullptr) {
      known_gid_ = entry.pw_gid;
      int count = 16;
      for (;;) {
        known_groups_.resize(static_cast<std::size_t>(count));
        int before = count;
        if (getgrouplist(entry.pw_name, known_gid_, known_groups_.data(), &count) >= 0) break;
        if (count <= before) count = before * 2;
      }
      known_groups_.resize(static_cast<std::size_t>(count));
      known_uid_ = uid;
    } else {
      // Not in the database: its id and the fallback group only, never kept for another call.
      known_groups_ = {fallback_gid};
      known_uid_ = static_cast<uid_t>(-1);
    }
  }
  gid_t gid = known_gid_;
  if (!switched_) {
    int old_count = getgroups(0, nullptr);
    if (old_count < 0) return -errno;
    old_groups_.resize(static_cast<std::size_t>(old_count));
    if (getgroups(old_count, old_groups_.data()) != old_count) return -EPERM;
    // An id of -1 changes nothing and gives the present one.
    old_uid_ = fs_uid_now();
    old_gid_ = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
  }
  if (syscall(SYS_setgroups, known_groups_.size(), known_groups_.data()) != 0) return errno != 0 ? -errno : -EPERM;
  switched_ = true;
  setfsgid(gid);
  setfsuid(uid);
  // Both calls give the previous value: asked again, they tell whether the change held.
  bool held = static_cast<gid_t>(setfsgid(gid)) == gid && static_cast<uid_t>(setfsuid(uid)) == uid;
  stay_undumpable();
  return held ? 0 : -EPERM;
}

DecisionBatch::DecisionBatch() : outer_(batch_now == 0) {
  if (!outer_) return;
  batch_euid = geteuid();
  batch_now = ++batches != 0 ? batches : ++batches;
}

DecisionBatch::~DecisionBatch() {
  if (outer_) batch_now = 0;
}

AccessScope::AccessScope(const char* path) {
  if (walk::scope() == nullptr && effective_uid() == 0) own_.emplace(path);
}

int AccessScope::refusal() const {
  const ActingUser* acting = walk::scope();
  return acting != nullptr ? acting->refusal() : 0;
}

}  // namespace qvk
