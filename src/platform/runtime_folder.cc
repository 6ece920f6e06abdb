// SPDX-License-Identifier: BSD-2-Clause
#include "platform/runtime_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/walk.h"

namespace qvk {
namespace {

using walk::Fd;

constexpr char folder_in[] = "/tmp";
constexpr int deepest = 16;

// Removes what the folder holds, entry by entry, following no link; folders deeper than
// deepest stay.
void remove_contents(int dir, int depth) {
  int listed = dup(dir);
  DIR* entries = listed >= 0 ? fdopendir(listed) : nullptr;
  if (entries == nullptr) {
    if (listed >= 0) close(listed);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(entries))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  closedir(entries);
  for (const std::string& name : names) {
    if (unlinkat(dir, name.c_str(), 0) == 0 || errno != EISDIR || depth == deepest) continue;
    Fd inner(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner) continue;
    remove_contents(inner.get(), depth + 1);
    unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
}

// The child's whole life: it waits until no process holds the pipe's other end, which the
// kernel closes when the dialog ends, then removes the folder.
[[noreturn]] void remove_when_ended(int ended, int parent, int folder, const char* name) {
  // The signals of the dialog's terminal and process group are the dialog's.
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) signal(s, SIG_IGN);
  if (int quiet = open("/dev/null", O_RDWR | O_CLOEXEC); quiet >= 0)
    for (int fd = 0; fd <= 2; ++fd) dup2(quiet, fd);
  for (char byte; read(ended, &byte, 1) < 0 && errno == EINTR;) {
  }
  remove_contents(folder, 0);
  unlinkat(parent, name, AT_REMOVEDIR);
  _exit(0);
}

}  // namespace

void make_private_runtime_folder() {
  const char* now = std::getenv("XDG_RUNTIME_DIR");
  if (geteuid() != 0 || (now != nullptr && *now != '\0')) return;
  std::string path = std::string(folder_in) + "/qv-keygen-runtime-XXXXXX";
  if (mkdtemp(path.data()) == nullptr) return;
  const char* name = path.c_str() + sizeof folder_in;
  Fd parent(open(folder_in, O_PATH | O_DIRECTORY | O_CLOEXEC));
  Fd folder(parent ? openat(parent.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
  struct stat st {};
  int ends[2];
  bool ready = folder && fstat(folder.get(), &st) == 0 && st.st_uid == 0 && (st.st_mode & 07777) == 0700 &&
               pipe2(ends, O_CLOEXEC) == 0;
  pid_t child = ready ? fork() : -1;
  if (child == 0) {
    close(ends[1]);
    remove_when_ended(ends[0], parent.get(), folder.get(), name);
  }
  if (child < 0) {
    if (ready) {
      close(ends[0]);
      close(ends[1]);
    }
    rmdir(path.c_str());
    return;
  }
  close(ends[0]);
  // The write end stays open, unused, until the process ends.
  setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
}

}  // namespace qvk
