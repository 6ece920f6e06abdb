// SPDX-License-Identifier: BSD-2-Clause
// What who acts and the walk cost a command that reads many identity files: the reading of
// Show fingerprint (decided for each file, opened, read, parsed, hashed) against a floor that
// opens, reads, parses and hashes each file with plain calls. Build with -DQVK_BENCH=ON, Release.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "keylib/authfile.h"
#include "keylib/fingerprint.h"
#include "keylib/key_file.h"
#include "keylib/rsa.h"
#include "platform/safe_path.h"

namespace qvk {
namespace {

namespace fs = std::filesystem;

// count identity files of one 1024-bit key without passphrase, in a folder `components`
// names deep (the top temp folder's own names included).
class IdentityFiles {
 public:
  IdentityFiles(int count, int components) {
    std::string pattern = (fs::temp_directory_path() / "qvk-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    top_ = pattern;
    if (chmod(top_.c_str(), 0755) != 0) std::abort();
    fs::path folder = top_;
    for (int k = static_cast<int>(std::distance(top_.begin(), top_.end())); k < components; ++k)
      fs::create_directory(folder /= "f" + std::to_string(k));
    static const RsaKey key = [] {
      RsaKey priv, pub;
      if (!rsa_generate_key(priv, pub, 1024)) std::abort();
      return priv;
    }();
    fs::path first = folder / "id0";
    if (identity_save(first.c_str(), "", key, "bench@host") != 1) std::abort();
    paths_.push_back(first.string());
    for (int k = 1; k < count; ++k) {
      fs::path p = folder / ("id" + std::to_string(k));
      fs::copy_file(first, p);
      paths_.push_back(p.string());
    }
  }
  ~IdentityFiles() { fs::remove_all(top_); }
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  fs::path top_;
  std::vector<std::string> paths_;
};

// The floor: open, read, parse the public half by the file layout, hash.
bool plain_fingerprint(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char buffer[4096];
  ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  constexpr ssize_t start = 42;  // identification, its terminator, cipher, reserved, bits
  if (n < start + 2) return false;
  auto number = [&](ssize_t& at, BIGNUM*& out) {
    if (at + 2 > n) return false;
    ssize_t bytes = ((buffer[at] << 8 | buffer[at + 1]) + 7) / 8;
    at += 2;
    if (at + bytes > n) return false;
    out = BN_bin2bn(buffer + at, static_cast<int>(bytes), nullptr);
    at += bytes;
    return out != nullptr;
  };
  ssize_t at = start;
  BIGNUM *modulus = nullptr, *exponent = nullptr;
  bool ok = number(at, modulus) && number(at, exponent);
  if (ok) benchmark::DoNotOptimize(key_fingerprint_text(exponent, modulus));
  BN_free(modulus);
  BN_free(exponent);
  return ok;
}

// As Show fingerprint reads each file: who acts decided for it, then its public half loaded;
// the files of one run are one command's (one DecisionBatch).
bool command_fingerprint(const char* path) {
  ActingUser acting{path};
  if (acting.refusal() != 0) return false;
  KeyFileVisitor visit{.identity = [](const RsaKey& key, const char*, const IdentityLock*) {
    benchmark::DoNotOptimize(key_fingerprint_text(key.e.get(), key.n.get()));
  }};
  return read_key_file(path, visit).found();
}

// Both over every file in turn, each run first as often as second; counters per file.
// Args: the number of files, the path's components.
void BM_FingerprintManyAgainstFloor(benchmark::State& state) {
  IdentityFiles files(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  double floor_ns = 0, command_ns = 0;
  bool floor_first = true;
  auto timed = [&](double& sum, bool (*one)(const char*)) {
    auto start = std::chrono::steady_clock::now();
    // As the command runs over its operands.
    std::optional<DecisionBatch> batch;
    if (one == command_fingerprint) batch.emplace();
    for (const std::string& p : files.paths())
      if (!one(p.c_str())) state.SkipWithError("a file was not read");
    sum += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    if (floor_first) timed(floor_ns, plain_fingerprint);
    timed(command_ns, command_fingerprint);
    if (!floor_first) timed(floor_ns, plain_fingerprint);
    floor_first = !floor_first;
  }
  double per = static_cast<double>(state.iterations()) * static_cast<double>(files.paths().size()) * 1000;
  state.counters["floor_us"] = floor_ns / per;
  state.counters["command_us"] = command_ns / per;
  state.counters["ratio"] = command_ns / floor_ns;
}
BENCHMARK(BM_FingerprintManyAgainstFloor)
    ->Args({10000, 4})
    ->Args({1000, 45})
    ->Args({1, 45})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace qvk
