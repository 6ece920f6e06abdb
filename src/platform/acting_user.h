// SPDX-License-Identifier: BSD-2-Clause
// Who acts on the files of one command. Made as root, an ActingUser decides once, before any
// file is opened, whose the path is, and every file access of this thread then runs with that
// user's file-system identity and groups while it lives, so the kernel's permission checks
// decide. Made by another user, or inside another one, it changes nothing.
//
//   what the path meets (inside links' targets too)          who acts
//   only root's folders, links and file                      root, as root
//   a folder or link of user U, the rest root's               U
//   U's file where a group or others may write its folder    U (elsewhere the file does not count)
//   parts of U and of V                                      no one: refused (EACCES)
//   a file beside it (the .pub) with a part of another user  no one: refused, beside_foreign()
//     than the one decided, or of anyone but root where root acts as root
//
// After each change of identity, to the user and back, the process is made non-dumpable
// again: the kernel resets the flag to fs.suid_dumpable then.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qvk {

// This thread's file-system identity and groups as a user's, from the first become() until
// the object ends or restore(); then they are what they were before that first change.
class FsIdentity {
 public:
  FsIdentity() = default;
  ~FsIdentity() { restore(); }
  FsIdentity(const FsIdentity&) = delete;
  FsIdentity& operator=(const FsIdentity&) = delete;

  // 0, or -errno where the change did not hold. The group is the user's primary group from
  // the password database, else fallback_gid.
  int become(uid_t uid, gid_t fallback_gid);
  void restore();
  bool switched() const { return switched_; }

 private:
  bool switched_ = false;
  uid_t old_uid_ = 0;
  gid_t old_gid_ = 0;
  std::vector<gid_t> old_groups_;
  // The last user's groups, looked up once: a walk goes in and out of one user's folders.
  uid_t known_uid_ = static_cast<uid_t>(-1);
  gid_t known_gid_ = 0;
  std::vector<gid_t> known_groups_;
};

class ActingUser {
 public:
  // beside: a file the command writes next to path; it takes no part in the decision.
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
    int dir = -1;  // the folder's handle where the decision keeps one (the last folder of the thread)
    std::string name;  // with dir: the path's last name, in that folder
    struct stat folder {};
    bool name_seen = false;  // a regular file, met in that folder by its name
    struct stat name_st {};
  };
  const Decided* decided(const char* path) const;
  // The file-system identity the accesses of the scope run as: 0 for root's own paths.
  uid_t fs_uid() const { return fs_uid_; }

 private:
  std::vector<Decided> decided_;
  bool active_ = false;
  int refusal_ = 0;
  bool beside_foreign_ = false;
  uid_t fs_uid_ = 0;
  FsIdentity identity_;
};

// The files of one command, decided one after another while a DecisionBatch lives on this
// thread: the path of a folder decided before is looked up once in the batch, found to name
// that folder still; its later files are read from the folder's handle, whose owner, group and
// mode are checked again for each (its rules depend on them). Which folder's files are read
// does not depend on the path then: a folder put in its place during the batch is not the one
// read. Outside a batch each decision looks the path up again.
class DecisionBatch {
 public:
  DecisionBatch();
  ~DecisionBatch();
  DecisionBatch(const DecisionBatch&) = delete;
  DecisionBatch& operator=(const DecisionBatch&) = delete;

 private:
  bool outer_ = false;  // a batch inside another leaves it to that one
};

// The scope of one access: the command's, or where root runs outside one, a decision made
// for this path alone.
class AccessScope {
 public:
  explicit AccessScope(const char* path);
  // 0 where the access may go on, else why not.
  int refusal() const;

 private:
  std::optional<ActingUser> own_;
};

}  // namespace qvk
