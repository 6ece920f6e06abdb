// SPDX-License-Identifier: BSD-2-Clause
#include "platform/clean_environment.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/program_path.h"

extern char** environ;

namespace qvk {
namespace {

constexpr char root_runtime[] = "/run/user/0";
constexpr char root_bus[] = "/run/user/0/bus";

// Names taken as they are: the display, the terminal, and the kind of display Qt picks its
// platform by (a word, no path).
constexpr std::string_view kept[] = {"DISPLAY", "WAYLAND_DISPLAY", "TERM", "XDG_SESSION_TYPE"};

// The platforms root's dialog may be told to use, by their bare names: options after a colon
// reach the plugin (vnc:port= listens for anyone, linuxfb:fb= opens any file, configfile= reads
// one), and other plugins serve no desktop.
constexpr std::string_view platforms[] = {"xcb", "wayland", "wayland-egl", "offscreen"};

bool is_locale_name(std::string_view name) { return name == "LANG" || name.starts_with("LC_"); }

constexpr std::string_view own_fd_prefix = "/proc/self/fd/";
constexpr uid_t no_user = static_cast<uid_t>(-1);

// The descriptor that "/proc/self/fd/N" names, or -1 for any other text.
int own_descriptor(std::string_view path) {
  if (!path.starts_with(own_fd_prefix)) return -1;
  std::string_view digits = path.substr(own_fd_prefix.size());
  int fd = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  return !digits.empty() && error == std::errc{} && end == digits.data() + digits.size() ? fd : -1;
}

// A field of /proc/PID/status ("Uid:", "PPid:"): its first number.
bool status_field(const std::string& pid, std::string_view field, long& value) {
  std::FILE* status = std::fopen(("/proc/" + pid + "/status").c_str(), "re");
  if (status == nullptr) return false;
  bool found = false;
  for (char line[256]; !found && std::fgets(line, sizeof line, status) != nullptr;) {
    if (std::strncmp(line, field.data(), field.size()) != 0) continue;
    char* end = nullptr;
    value = std::strtol(line + field.size(), &end, 10);
    found = end != line + field.size();
  }
  std::fclose(status);
  return found;
}

}  // namespace

std::vector<std::string> clean_environment(const std::vector<std::string>& environment, const RootSession& root) {
  std::vector<std::string> clean;
  std::vector<std::string_view> seen;
  std::string user_runtime;
  for (const std::string& entry : environment) {
    std::size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    std::string_view name(entry.data(), equals), value = std::string_view(entry).substr(equals + 1);
    // The first of a name is the one getenv gives.
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    if (name == "XDG_RUNTIME_DIR") user_runtime = value;
    bool keep = std::find(std::begin(kept), std::end(kept), name) != std::end(kept) ||
                (is_locale_name(name) && value.find('/') == std::string_view::npos) ||
                (name == "QT_QPA_PLATFORM" &&
                 std::find(std::begin(platforms), std::end(platforms), value) != std::end(platforms));
    if (keep) clean.push_back(entry);
  }
  // A Wayland display is a socket in the runtime folder, which is not kept: named by its path.
  for (std::string& entry : clean) {
    constexpr std::string_view wayland = "WAYLAND_DISPLAY=";
    if (entry.starts_with(wayland) && entry.size() > wayland.size() && entry[wayland.size()] != '/' &&
        user_runtime.starts_with('/'))
      entry = std::string(wayland) + user_runtime + "/" + entry.substr(wayland.size());
  }
  if (!root.display_key.empty()) clean.push_back("XAUTHORITY=" + root.display_key);
  if (!root.home.empty()) clean.push_back("HOME=" + root.home);
  if (root.runtime_folder) clean.push_back(std::string("XDG_RUNTIME_DIR=") + root_runtime);
  // An address may name a program to start (unixexec:), and without one libdbus may take
  // one from the display: root's own bus, or none.
  clean.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") +
                  (root.session_bus ? std::string("unix:path=") + root_bus : std::string("disabled:")));
  std::sort(clean.begin(), clean.end(), [](const std::string& a, const std::string& b) {
    return std::string_view(a).substr(0, a.find('=')) < std::string_view(b).substr(0, b.find('='));
  });
  return clean;
}

RootSession root_session() {
  RootSession root;
  if (const passwd* entry = getpwuid(0); entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/')
    root.home = entry->pw_dir;
  struct stat st;
  root.runtime_folder = lstat(root_runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
                        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  root.session_bus = root.runtime_folder && lstat(root_bus, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == 0;
  root.display_key = display_key_for_root(std::getenv("XAUTHORITY"), invoking_user());
  return root;
}

uid_t invoking_user() {
  std::string pid = "self";
  // A chain of ancestors is short; a loop in a changing /proc is cut.
  for (int depth = 0; depth < 64; ++depth) {
    long uid = 0, parent = 0;
    if (!status_field(pid, "Uid:", uid) || uid < 0) return no_user;
    if (uid != 0) return static_cast<uid_t>(uid);
    if (!status_field(pid, "PPid:", parent) || parent <= 0) return no_user;
    pid = std::to_string(parent);
  }
  return no_user;
}

std::string display_key_for_root(const char* value, uid_t invoker) {
  if (value == nullptr || *value == '\0') return {};
  auto fits = [invoker](const struct stat& st) {
    return S_ISREG(st.st_mode) && (st.st_uid == 0 || (invoker != no_user && st.st_uid == invoker));
  };
  struct stat st {};
  // Restarted, the handle the first start took.
  if (int fd = own_descriptor(value); fd >= 0) return fstat(fd, &st) == 0 && fits(st) ? value : std::string();
  // Left open through the restart: no O_CLOEXEC.
  int fd = open(value, O_PATH | O_NOFOLLOW);
  if (fd < 0) return {};
  std::string named = std::string(own_fd_prefix) + std::to_string(fd);
  struct stat shown {};
  // Without /proc to name the handle by, the path could be anything by the time it is read.
  if (fstat(fd, &st) != 0 || !fits(st) || stat(named.c_str(), &shown) != 0 || shown.st_dev != st.st_dev ||
      shown.st_ino != st.st_ino) {
    close(fd);
    return {};
  }
  return named;
}

void restart_in_clean_environment(char** argv) {
  if (geteuid() != 0) return;
  std::vector<std::string> now;
  for (char** e = environ; *e != nullptr; ++e) now.emplace_back(*e);
  std::vector<std::string> clean = clean_environment(now, root_session());
  std::vector<std::string> sorted = now;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> clean_sorted = clean;
  std::sort(clean_sorted.begin(), clean_sorted.end());
  if (sorted == clean_sorted) {
    // Started again through /proc/self/exe, the process would be named "exe".
    std::string path = program_path();
    if (!path.empty()) prctl(PR_SET_NAME, path.substr(path.rfind('/') + 1).c_str(), 0, 0, 0);
    return;
  }
  std::vector<char*> envp;
  for (std::string& entry : clean) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // The running file itself, whatever argv[0] says or the path now holds.
  execve("/proc/self/exe", argv, envp.data());
  clearenv();
  for (const std::string& entry : clean) putenv(strdup(entry.c_str()));
}

}  // namespace qvk
