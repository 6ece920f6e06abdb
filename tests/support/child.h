// SPDX-License-Identifier: BSD-2-Clause
// Tests that must not hang the test program, or that need a user without root's powers,
// run their body in a forked child.
#pragma once

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace qvk {

// The user an unprivileged child runs as when the tests run as root.
inline constexpr uid_t nobody = 65534;
// A child's way of saying that it could not set up what the test needs.
inline constexpr int child_cannot_test = 77;

// As root, this process becomes nobody, without root's groups; another user stays itself.
// False when it cannot.
inline bool become_nobody() {
  return geteuid() != 0 || (setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0);
}

struct InChildOptions {
  unsigned seconds = 10;      // the system ends the child after this long
  bool unprivileged = false;  // as root: drop to nobody first
};

// Runs body in a child and tells how the child ended: "exit N" with body's result, or the signal.
inline std::string run_in_child(const std::function<int()>& body, InChildOptions options = {}) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return std::string("fork failed: ") + std::strerror(errno);
  if (pid == 0) {
    alarm(options.seconds);
    if (options.unprivileged && !become_nobody()) _exit(child_cannot_test);
    int result = body();
    std::fflush(nullptr);
    _exit(result);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  int signal = WTERMSIG(status);
  return "killed by signal " + std::to_string(signal) +
         (signal == SIGALRM ? " after " + std::to_string(options.seconds) + " s" : "") +
         (WCOREDUMP(status) ? ", core dumped" : "");
}

// Runs each body in a child of its own, all at once, and gives how they ended: "exit N" with
// the sum of their results when every one exited, else how the first other one ended.
inline std::string run_side_by_side(const std::vector<std::function<int()>>& bodies, unsigned seconds = 120) {
  std::fflush(nullptr);
  std::vector<pid_t> children;
  for (const auto& body : bodies) {
    pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
      alarm(seconds);
      int result = body();
      std::fflush(nullptr);
      _exit(result);
    }
    children.push_back(pid);
  }
  int sum = 0;
  std::string other;
  for (pid_t pid : children) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) sum += WEXITSTATUS(status);
    else if (other.empty()) other = "killed by signal " + std::to_string(WTERMSIG(status));
  }
  if (children.size() != bodies.size() && other.empty()) other = std::string("fork failed: ") + std::strerror(errno);
  return other.empty() ? "exit " + std::to_string(sum) : other;
}

// A socket bound at path, left there when the descriptor closes.
inline bool bind_socket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

}  // namespace qvk
