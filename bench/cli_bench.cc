// Cost per key line of `qv-keygen-cli fingerprint` as a whole process, its output to a file:
// (time on a 10,000-line file - time on a 1-line file) / 9,999. Built into keylib_bench, so
// that the floor per line (BM_FloorTwoDec2bnOneMd5) is measured in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "keylib/rsa.h"

extern char** environ;

namespace qvk {
namespace {

constexpr int many_lines = 10000;

std::string key_line() {
  RsaKey priv, pub;
  if (!rsa_generate_key(priv, pub, 1024)) std::abort();
  char* e = BN_bn2dec(pub.e.get());
  char* n = BN_bn2dec(pub.n.get());
  std::string line = "1024 " + std::string(e) + " " + n + " user@host\n";
  OPENSSL_free(n);
  OPENSSL_free(e);
  return line;
}

// Seconds for one run of the program on the file, standard output into out.
double run_fingerprint(const std::string& file, const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = QVK_CLI_PROGRAM;
  char* argv[] = {program.data(), const_cast<char*>("fingerprint"), const_cast<char*>(file.c_str()), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int status = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
      !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::abort();
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double>(end - start).count();
}

void BM_CliFingerprintPerLine(benchmark::State& state) {
  std::string folder = (std::filesystem::temp_directory_path() / "qvk-cli-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) std::abort();
  std::string one = folder + "/one.pub", many = folder + "/many.pub", out = folder + "/out";
  std::string line = key_line();
  std::ofstream(one) << line;
  {
    std::ofstream file(many);
    for (int k = 0; k < many_lines; ++k) file << line;
  }
  // Each run starts with the self-test, whose key generation takes a time of its own every
  // time: the quickest of a few runs of each leaves mostly the work on the lines.
  auto quickest = [&](const std::string& file) {
    double best = run_fingerprint(file, out);
    for (int k = 1; k < 5; ++k) best = std::min(best, run_fingerprint(file, out));
    return best;
  };
  for (auto _ : state) {
    double whole = quickest(many);
    double start_up = quickest(one);
    state.SetIterationTime((whole - start_up) / (many_lines - 1));
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_CliFingerprintPerLine)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qvk
