// SPDX-License-Identifier: BSD-2-Clause
#include "platform/acting_user.h"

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

}  // namespace

ActingUser::ActingUser(const char* path, const char* beside) {
  if (walk::scope() != nullptr || geteuid() != 0) return;
  Owners owners, beside_owners;
  // The identity file and its .pub share their folder: it is walked once.
  std::string folder, name, beside_folder, beside_name;
  walk::Walked shared;
  bool share = beside != nullptr && walk::split_last(path, folder, name) &&
               walk::split_last(beside, beside_folder, beside_name) && folder == beside_folder &&
               walk::walk({}, folder + "/", walk::inspect | walk::folder_handle, shared, &owners) == 0;
  for (const char* p : {path, beside}) {
    if (p == nullptr) continue;
    bool is_beside = p == beside;
    Decided d;
    d.path = p;
    walk::Walked w;
    unsigned flags = walk::inspect | (is_beside ? walk::count_last : 0u);
    Owners* counted = is_beside ? &beside_owners : &owners;
    walk::From from{shared.dir.get(), &shared.folder};
    int e = share ? walk::walk(from, is_beside ? beside_name : name, flags, w, counted)
                  : walk::walk({}, d.path, flags, w, counted);
    // A path that does not lead anywhere yet: what was met counts; the command then fails on it.
    if (e == 0) {
      d.found = true;
      d.dev = w.folder.st_dev;
      d.ino = w.folder.st_ino;
    }
    decided_.push_back(std::move(d));
  }
  active_ = true;
  walk::set_scope(this);
  if (save_step_hook != nullptr) save_step_hook(SaveStep::decided);
  beside_foreign_ = beside_owners.mixed || (beside_owners.user != walk::no_owner && beside_owners.user != owners.user);
  if (owners.mixed || beside_foreign_) refusal_ = EACCES;
  else if (owners.user != walk::no_owner) refusal_ = -become(owners.user, owners.group);
  fs_uid_ = switched_ ? owners.user : fs_uid_now();
}

const ActingUser::Decided* ActingUser::decided(const char* path) const {
  for (const Decided& d : decided_)
    if (d.path == path) return &d;
  return nullptr;
}

ActingUser::~ActingUser() {
  if (!active_) return;
  walk::set_scope(nullptr);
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
int ActingUser::become(uid_t uid, gid_t fallback_gid) {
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
  if (old_count < 0) return -errno;
  old_groups_.resize(static_cast<std::size_t>(old_count));
  if (getgroups(old_count, old_groups_.data()) != old_count) return -EPERM;
  // An id of -1 changes nothing and gives the present one.
  old_uid_ = fs_uid_now();
  old_gid_ = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
  if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return errno != 0 ? -errno : -EPERM;
  switched_ = true;
  setfsgid(gid);
  setfsuid(uid);
  stay_undumpable();
  // Both calls give the previous value: asked again, they tell whether the change held.
  if (static_cast<gid_t>(setfsgid(gid)) != gid || static_cast<uid_t>(setfsuid(uid)) != uid) return -EPERM;
  return 0;
}

AccessScope::AccessScope(const char* path) {
  if (walk::scope() == nullptr && geteuid() == 0) own_.emplace(path);
}

int AccessScope::refusal() const {
  const ActingUser* acting = walk::scope();
  return acting != nullptr ? acting->refusal() : 0;
}

}  // namespace qvk
