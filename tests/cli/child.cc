// SPDX-License-Identifier: BSD-2-Clause
#include "child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

// Runs a program as a child process with given input, arguments, environment and folder, and
// collects its exit status and both output streams. The argument and environment arrays are built
// before the fork, so the child only rewires descriptors and execs. The parent then feeds and
// drains the three pipes in one poll loop, since serving them in turn could leave both processes
// blocked on full pipes. A separate helper splits captured text into lines.
extern char** environ;

namespace qvk::test {
namespace {

// Keyed by name, so a later entry replaces an earlier one: HOME=/a inherited and HOME=/b in extra
// give one HOME=/b. Entries without '=' are dropped.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> env;
  auto add = [&](const std::string& entry) {
    std::size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry;
  };
  for (char** e = environ; *e; ++e) add(*e);
  for (const std::string& e : extra) add(e);
  std::vector<std::string> out;
  for (const auto& [name, entry] : env) out.push_back(entry);
  return out;
}

// The pointers refer to the strings' own buffers, so texts must outlive the result and stay
// unchanged. The closing null is what execve takes as the end.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildResult run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::string& input, const ChildOptions& options) {
  // A child that stops reading early must not end the test through SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  std::vector<std::string> argv_texts{program.string()};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = merged_environment(options.env);
  std::vector<char*> argv = pointers(argv_texts), envp = pointers(env_texts);

  pid_t pid = fork();
  if (pid == 0) {
    // An ignored signal stays ignored across execve, so the default is restored for the program.
    signal(SIGPIPE, SIG_DFL);
    dup2(in[0], 0);
    if (options.out_to_full) {
      int full = open("/dev/full", O_WRONLY);
      dup2(full, 1);
    } else {
      dup2(out[1], 1);
    }
    dup2(err[1], 2);
    // If the child kept in[1], it would never see the end of its own input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // POLLOUT promises only some room; a blocking write of a large input could stall here while the
  // child waits for its output to be read.
  fcntl(in[1], F_SETFL, O_NONBLOCK);

  ChildResult result;
  std::size_t written = 0;
  int to_child = in[1];
  if (input.empty()) {
    close(to_child);
    to_child = -1;
  }
  struct Source {
    int fd;
    std::string* into;
  } sources[] = {{out[0], &result.out}, {err[0], &result.err}};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // Ends when both outputs reach end of file, not when the input is used up.
  while (sources[0].fd >= 0 || sources[1].fd >= 0) {
    pollfd fds[3];
    int n = 0;
    for (const Source& s : sources)
      if (s.fd >= 0) fds[n++] = {s.fd, POLLIN, 0};
    if (to_child >= 0) fds[n++] = {to_child, POLLOUT, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << program << " did not end within two minutes";
      kill(pid, SIGKILL);
      break;
    }
    // The one-second timeout lets the deadline be checked even when the child is silent. After
    // EINTR every revents is still 0, so the pass does nothing.
    if (poll(fds, static_cast<nfds_t>(n), 1000) < 0 && errno != EINTR) break;
    for (int k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      if (fds[k].fd == to_child) {
        ssize_t w = write(to_child, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 && errno != EAGAIN) written = input.size();  // the child closed its input
        if (written == input.size()) {
          close(to_child);
          to_child = -1;
        }
        continue;
      }
      for (Source& s : sources) {
        if (s.fd != fds[k].fd) continue;
        char buffer[65536];
        ssize_t r = read(s.fd, buffer, sizeof buffer);
        if (r > 0) {
          s.into->append(buffer, static_cast<std::size_t>(r));
        } else if (r == 0 || errno != EINTR) {
          close(s.fd);
          s.fd = -1;
        }
      }
    }
  }
  if (to_child >= 0) close(to_child);
  for (const Source& s : sources)
    if (s.fd >= 0) close(s.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by signal is told as a shell does: SIGKILL, 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Empty lines are kept: "a\n\nb\n" gives "a", "", "b". Text without a final line feed fails the
// test, yet its last piece is still returned.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  EXPECT_EQ(text.back(), '\n') << "the last line has no line feed: " << text;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace qvk::test
