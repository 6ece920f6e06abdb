// SPDX-License-Identifier: BSD-2-Clause
// `qv-keygen-cli fingerprint` as a whole process, its output to a file. Built into
// keylib_bench, so that each floor is measured in the same run:
// - per key line: (time on a 10,000-line file - time on a 1-line file) / 9,999, against
//   BM_FloorTwoDec2bnOneMd5, as text and as JSON;
// - one identity file, start to end, against a minimal program that loads libcrypto and
//   computes one MD5 (bench/minimal_md5.cc), the two run in turn; and against the same
//   program loading the C++ runtime too, the floor of any C++ program;
// - 1,000 identity files in one run, against one-file runs.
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
#include <vector>

#include "keylib/authfile.h"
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

// Seconds for one run of a program, standard output into out; it must end with 0.
double run_program(std::vector<std::string> args, const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int status = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) != pid ||
      !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::abort();
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double>(end - start).count();
}

double run_fingerprint(const std::string& file, const std::string& out, bool json = false) {
  if (json) return run_program({QVK_CLI_PROGRAM, "fingerprint", "--format", "json", file}, out);
  return run_program({QVK_CLI_PROGRAM, "fingerprint", file}, out);
}

std::string temp_folder() {
  std::string folder = (std::filesystem::temp_directory_path() / "qvk-cli-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) std::abort();
  return folder;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_CliFingerprintPerLine(benchmark::State& state) {
  std::string folder = temp_folder();
  std::string one = folder + "/one.pub", many = folder + "/many.pub", out = folder + "/out";
  std::string line = key_line();
  std::ofstream(one) << line;
  {
    std::ofstream file(many);
    for (int k = 0; k < many_lines; ++k) file << line;
  }
  // Process start-up varies from run to run: the quickest of a few runs of each leaves mostly
  // the work on the lines.
  bool json = state.range(0) == 1;
  auto quickest = [&](const std::string& file) {
    double best = run_fingerprint(file, out, json);
    for (int k = 1; k < 5; ++k) best = std::min(best, run_fingerprint(file, out, json));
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
// Arg 0: text lines; 1: --format json, which is to cost at most 1.3 times the text.
BENCHMARK(BM_CliFingerprintPerLine)->Arg(0)->Arg(1)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);

// One fingerprint of a 3DES identity file against the minimal MD5 program, run in turn so
// that all see the same machine; the time is the fingerprint's, "minimal_us" and "ratio"
// the medians of the minimal program and of fingerprint / minimal over the iterations,
// "minimal_cxx_us" and "ratio_cxx" the same for the minimal program with the C++ runtime.
void BM_CliFingerprintOneKey(benchmark::State& state) {
  std::string folder = temp_folder();
  std::string id = folder + "/identity", out = folder + "/out";
  {
    RsaKey priv, pub;
    if (!rsa_generate_key(priv, pub, 1024) || !identity_save(id.c_str(), "a passphrase", priv, "user@host")) std::abort();
  }
  std::vector<double> minimal, ratio, minimal_cxx, ratio_cxx;
  for (auto _ : state) {
    double floor = run_program({QVK_MINIMAL_MD5_PROGRAM}, out);
    double floor_cxx = run_program({QVK_MINIMAL_MD5_CXX_PROGRAM}, out);
    double whole = run_fingerprint(id, out);
    minimal.push_back(floor);
    ratio.push_back(whole / floor);
    minimal_cxx.push_back(floor_cxx);
    ratio_cxx.push_back(whole / floor_cxx);
    state.SetIterationTime(whole);
  }
  state.counters["minimal_us"] = median(minimal) * 1e6;
  state.counters["ratio"] = median(ratio);
  state.counters["minimal_cxx_us"] = median(minimal_cxx) * 1e6;
  state.counters["ratio_cxx"] = median(ratio_cxx);
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_CliFingerprintOneKey)->UseManualTime()->Iterations(300)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

// One run over 1,000 3DES identity files against a one-file run of the same, run in turn; the
// time is the 1,000-file run's, "one_file_us" the median one-file run and "per_five_one_file"
// the median of (1,000-file run) / (5 one-file runs), which should stay at 1 or below.
void BM_CliFingerprintThousandIdentityFiles(benchmark::State& state) {
  std::string folder = temp_folder();
  std::string first = folder + "/identity0", out = folder + "/out";
  {
    RsaKey priv, pub;
    if (!rsa_generate_key(priv, pub, 1024) || !identity_save(first.c_str(), "a passphrase", priv, "user@host"))
      std::abort();
  }
  std::vector<std::string> many{QVK_CLI_PROGRAM, "fingerprint"};
  for (int k = 0; k < 1000; ++k) {
    std::string file = folder + "/identity" + std::to_string(k);
    if (k != 0) std::filesystem::copy_file(first, file);
    many.push_back(file);
  }
  std::vector<double> one_file, per_five;
  for (auto _ : state) {
    double one = run_fingerprint(first, out);
    double all = run_program(many, out);
    one_file.push_back(one);
    per_five.push_back(all / (5 * one));
    state.SetIterationTime(all);
  }
  state.counters["one_file_us"] = median(one_file) * 1e6;
  state.counters["per_five_one_file"] = median(per_five);
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_CliFingerprintThousandIdentityFiles)->UseManualTime()->Iterations(100)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_MinimalMd5Program(benchmark::State& state) {
  std::string folder = temp_folder();
  for (auto _ : state) state.SetIterationTime(run_program({QVK_MINIMAL_MD5_PROGRAM}, folder + "/out"));
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_MinimalMd5Program)->UseManualTime()->Iterations(300)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qvk
