// SPDX-License-Identifier: BSD-2-Clause
// What deciding who acts and walking the path add to a save. Build with -DQVK_BENCH=ON, Release.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/file.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/safe_path.h"

namespace qvk {
namespace {

namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;
constexpr int depth = 20;
// About the size of a 1024-bit identity file.
const std::string key(533, 'k');

// A path 20 folders deep in a fresh folder, root's own or (as root) a user's throughout.
class DeepPath {
 public:
  explicit DeepPath(bool users) {
    std::string pattern = (fs::temp_directory_path() / "qvk-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    top_ = pattern;
    if (chmod(top_.c_str(), 0755) != 0) std::abort();
    fs::path p = top_;
    for (int k = 0; k < depth; ++k) {
      p /= "folder" + std::to_string(k);
      fs::create_directory(p);
      if (users && geteuid() == 0 && chown(p.c_str(), nobody, nobody) != 0) std::abort();
    }
    folder_ = p;
    file_ = p / "identity";
  }
  ~DeepPath() { fs::remove_all(top_); }
  const fs::path& folder() const { return folder_; }
  const fs::path& file() const { return file_; }

 private:
  fs::path top_, folder_, file_;
};

// The floor: the save's own steps (the folder opened, saves taking turns, the target looked
// at, a new file written, flushed and renamed over it), with the kernel walking the path as
// any program's open does and nobody deciding anything.
bool plain_save(const fs::path& folder, const char* name) {
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  struct stat st {};
  bool ok = flock(dir, LOCK_EX) == 0 && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  int fd = ok ? openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600) : -1;
  ok = fd >= 0 && fchown(fd, st.st_uid, st.st_gid) == 0 && fchmod(fd, 0600) == 0 && write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
       fsync(fd) == 0 && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  ok = ok && linkat(AT_FDCWD, self.c_str(), dir, ".qv-keygen-bench", AT_SYMLINK_FOLLOW) == 0 &&
       renameat(dir, ".qv-keygen-bench", dir, name) == 0 && fsync(dir) == 0;
  if (fd >= 0) close(fd);
  flock(dir, LOCK_UN);
  close(dir);
  return ok;
}

// A command's save: who acts decided from the path and its .pub, then the walked save of
// the identity file, or of the whole key (the identity file and its .pub, as Generate and
// Change comment save it).
bool command_save(const fs::path& file, const std::string& pub, bool whole_key) {
  ActingUser acting{file.c_str(), pub.c_str()};
  return replace_file(file.c_str(), key.data(), key.size(), FileAccess::owner_only) == 1 &&
         (!whole_key || replace_file(pub.c_str(), key.data(), key.size(), FileAccess::as_new_file) == 1);
}

double microseconds_since(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e3;
}

// Both saves in turn, so that the disk's moods fall on both alike; the counters give each
// one's mean and the ratio. First arg 0: root's own path; 1: a user's (root acts as that
// user). Second arg 0: the identity file alone; 1: the whole key, identity file and .pub.
void BM_SaveDecidedAndWalkedAgainstFloor(benchmark::State& state) {
  DeepPath path(state.range(0) != 0);
  bool whole_key = state.range(1) != 0;
  std::string pub = path.file().string() + ".pub";
  if (!command_save(path.file(), pub, true)) state.SkipWithError("save failed");
  double floor_us = 0, save_us = 0;
  bool floor_first = true;
  auto timed = [](double& sum, const std::function<bool()>& save) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool ok = save();
    sum += microseconds_since(start);
    return ok;
  };
  auto floor = [&] {
    return plain_save(path.folder(), "identity") && (!whole_key || plain_save(path.folder(), "identity.pub"));
  };
  auto command = [&] { return command_save(path.file(), pub, whole_key); };
  // Third arg 1: decided once before the loop, so that a save adds its walk alone.
  std::optional<ActingUser> once;
  if (state.range(2) != 0) once.emplace(path.file().c_str(), pub.c_str());
  for (auto _ : state) {
    // Each first as often as second: a save right after another may cost the disk more.
    bool ok = floor_first ? timed(floor_us, floor) && timed(save_us, command)
                          : timed(save_us, command) && timed(floor_us, floor);
    if (!ok) state.SkipWithError("save failed");
    floor_first = !floor_first;
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["floor_us"] = floor_us / n;
  state.counters["save_us"] = save_us / n;
  state.counters["ratio"] = save_us / floor_us;
}
BENCHMARK(BM_SaveDecidedAndWalkedAgainstFloor)
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Args({0, 1, 1})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3)
    ->Repetitions(3);

// The decision alone.
void BM_Decide(benchmark::State& state) {
  DeepPath path(state.range(0) != 0);
  std::string pub = path.file().string() + ".pub";
  for (auto _ : state) {
    ActingUser acting{path.file().c_str(), pub.c_str()};
    benchmark::DoNotOptimize(acting.refusal());
  }
}
BENCHMARK(BM_Decide)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The decision, and a read's walk, without any save.
void BM_DecideAndOpen(benchmark::State& state) {
  DeepPath path(state.range(0) != 0);
  replace_file(path.file().c_str(), key.data(), key.size(), FileAccess::owner_only);
  std::string pub = path.file().string() + ".pub";
  for (auto _ : state) {
    ActingUser acting{path.file().c_str(), pub.c_str()};
    int fd = open_regular_file(path.file().c_str());
    if (fd < 0) state.SkipWithError("open failed");
    close(fd);
  }
}
BENCHMARK(BM_DecideAndOpen)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A path through N links of about 4,000 bytes each ("./" over again, then the next link):
// the cost per link stays the same as N grows.
void BM_DecideThroughLongLinks(benchmark::State& state) {
  DeepPath path(false);
  int links = static_cast<int>(state.range(0));
  std::string filler;
  while (filler.size() < 3990) filler += "./";
  for (int k = 0; k < links; ++k) {
    std::string next = k + 1 == links ? "identity" : "l" + std::to_string(k + 1);
    fs::create_symlink(filler + next, path.folder() / ("l" + std::to_string(k)));
  }
  replace_file(path.file().c_str(), key.data(), key.size(), FileAccess::owner_only);
  std::string start = (path.folder() / "l0").string();
  for (auto _ : state) {
    ActingUser acting{start.c_str()};
    int fd = open_regular_file(start.c_str());
    if (fd < 0) state.SkipWithError("open failed");
    close(fd);
  }
  state.counters["per_link"] = benchmark::Counter(
      static_cast<double>(links) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecideThroughLongLinks)->Arg(10)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qvk
