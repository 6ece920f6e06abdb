// SPDX-License-Identifier: BSD-2-Clause
// `qv-keygen-cli audit` over a tree no path can name: 100,000 empty files with names of 255
// bytes, 1,000 folders (names of 255 bytes too) deep, all in the deepest folder (arg 0) or 100
// in each folder on the way (arg 1). The program runs as a child; peak_rss_MiB is its peak
// resident memory (target: below 200 MiB), against GNU find listing the same files, run in
// turn (find_s, find_rss_MiB).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child.h"

namespace {

constexpr int depth = 1000, files = 100000;

// 255 bytes: 249 of fill, then n in six digits.
std::string name_of(char fill, int n) {
  char digits[12];
  std::snprintf(digits, sizeof digits, "%06d", n);
  return std::string(249, fill) + digits;
}

// The tree in a fresh folder; its top's path.
std::string make_tree(bool spread) {
  std::string top = (std::filesystem::temp_directory_path() / "qvk-tree-bench-XXXXXX").string();
  if (mkdtemp(top.data()) == nullptr) std::abort();
  int dir = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  int made = 0;
  for (int level = 1; level <= depth; ++level) {
    std::string folder = name_of('d', level);
    if (mkdirat(dir, folder.c_str(), 0755) != 0) std::abort();
    int below = openat(dir, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    close(dir);
    dir = below;
    int here = spread ? files / depth : level == depth ? files : 0;
    for (int k = 0; k < here; ++k, ++made) {
      int fd = openat(dir, name_of('f', made).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) std::abort();
      close(fd);
    }
  }
  close(dir);
  return top;
}

// Removes it from the bottom up, from handles: its paths are too long to name.
void remove_tree(const std::string& top) {
  for (int level = depth; level >= 1; --level) {
    int dir = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    for (int k = 1; k < level; ++k) {
      int below = openat(dir, name_of('d', k).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      close(dir);
      dir = below;
    }
    int last = openat(dir, name_of('d', level).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    DIR* listing = fdopendir(last);
    std::vector<std::string> names;
    while (const dirent* e = readdir(listing))
      if (e->d_type == DT_REG) names.emplace_back(e->d_name);
    for (const std::string& name : names) unlinkat(last, name.c_str(), 0);
    closedir(listing);
    unlinkat(dir, name_of('d', level).c_str(), AT_REMOVEDIR);
    close(dir);
  }
  rmdir(top.c_str());
}

// One run of a program, its output thrown away; it must end with 0.
qvk::bench::ChildRun run(std::vector<std::string> args) {
  qvk::bench::ChildRun done = qvk::bench::run_child(std::move(args));
  if (done.status != 0) std::abort();
  return done;
}

void BM_AuditDeepWideTree(benchmark::State& state) {
  std::string top = make_tree(state.range(0) == 1);
  qvk::bench::ChildRun audit{}, find{};
  for (auto _ : state) {
    audit = run({QVK_CLI_PROGRAM, "audit", "--quiet", top});
    find = run({"/usr/bin/find", top, "-type", "f"});
    state.SetIterationTime(audit.seconds);
  }
  state.counters["peak_rss_MiB"] = audit.peak_mib;
  state.counters["find_s"] = find.seconds;
  state.counters["find_rss_MiB"] = find.peak_mib;
  remove_tree(top);
}
BENCHMARK(BM_AuditDeepWideTree)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
