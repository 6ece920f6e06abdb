// SPDX-License-Identifier: BSD-2-Clause
// `qv-keygen-cli audit --moduli` over a fleet of 1024-bit moduli as a whole process, as a user
// runs it: 10^6 moduli with the default memory bound and inside --memory 1G, and 10^7 (whose trees
// would need about 30 GB in one piece) with the default bound. Counters: wall_s, peak_rss_MiB
// (the child's peak), cores_used (its CPU time / wall time), weak (must be the planted keys).
// The moduli are made once (10^7: most of an hour on 15 cores) and kept in the build folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gmp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Every planted_every-th modulus takes its second prime from the one before it.
constexpr std::size_t planted_every = 10000;

// A random prime of 512 bits, its top two bits set so that a product has 1024.
void random_prime(mpz_t p, gmp_randstate_t random) {
  mpz_urandomb(p, random, 512);
  mpz_setbit(p, 511);
  mpz_setbit(p, 510);
  mpz_setbit(p, 0);
  while (mpz_probab_prime_p(p, 1) == 0) mpz_add_ui(p, p, 2);
}

std::filesystem::path moduli_file(std::size_t count) {
  std::filesystem::path file = std::filesystem::path(QVK_BENCH_DATA) / ("fleet-moduli-" + std::to_string(count) + ".txt");
  if (std::filesystem::exists(file)) return file;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  // Each thread writes a run of whole planted groups to a file of its own.
  std::size_t groups = (count + planted_every - 1) / planted_every;
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      gmp_randstate_t random;
      gmp_randinit_default(random);
      gmp_randseed_ui(random, 5000 + t);
      mpz_t p, q, n;
      mpz_inits(p, q, n, nullptr);
      std::ofstream out(file.string() + "." + std::to_string(t));
      for (std::size_t i = groups * t / threads * planted_every; i < std::min(count, groups * (t + 1) / threads * planted_every); ++i) {
        if (i % planted_every != 1) random_prime(p, random);
        random_prime(q, random);
        mpz_mul(n, p, q);
        char hex[260];
        gmp_snprintf(hex, sizeof hex, "%Zx\n", n);
        out << hex;
      }
      mpz_clears(p, q, n, nullptr);
      gmp_randclear(random);
    });
  for (auto& thread : pool) thread.join();
  {
    std::ofstream whole(file.string() + ".new", std::ios::binary);
    for (unsigned t = 0; t < threads; ++t) {
      std::string part = file.string() + "." + std::to_string(t);
      whole << std::ifstream(part, std::ios::binary).rdbuf();
      std::filesystem::remove(part);
    }
  }
  std::filesystem::rename(file.string() + ".new", file);
  return file;
}

struct Run {
  double seconds, cpu_seconds, peak_mib;
  std::size_t weak;
};

// The audit as a child, its findings counted from its output; it must end with 0 or 1 (weak keys).
Run audit(const std::filesystem::path& moduli, long memory_mib) {
  std::string out = (std::filesystem::temp_directory_path() / "qvk-fleet-bench-XXXXXX").string();
  int fd = mkstemp(out.data());
  if (fd < 0) std::abort();
  std::vector<std::string> args = {QVK_CLI_PROGRAM, "audit", "--moduli"};
  if (memory_mib > 0) args.push_back("--memory=" + std::to_string(memory_mib) + "M");
  args.push_back(moduli.string());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1) std::abort();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(fd);
  std::size_t weak = 0;
  std::ifstream found(out);
  for (std::string line; std::getline(found, line);) weak += line.find(": shared-prime: ") != std::string::npos;
  std::filesystem::remove(out);
  auto time = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {seconds, time(usage.ru_utime) + time(usage.ru_stime), static_cast<double>(usage.ru_maxrss) / 1024, weak};
}

void BM_AuditFleet(benchmark::State& state) {
  std::size_t count = static_cast<std::size_t>(state.range(0));
  std::filesystem::path file = moduli_file(count);
  Run run{};
  for (auto _ : state) {
    run = audit(file, state.range(1));
    state.SetIterationTime(run.seconds);
  }
  state.counters["wall_s"] = run.seconds;
  state.counters["peak_rss_MiB"] = run.peak_mib;
  state.counters["cores_used"] = run.cpu_seconds / run.seconds;
  state.counters["weak"] = static_cast<double>(run.weak);
  // Each planted modulus and the one before it share a prime.
  if (run.weak != 2 * ((count + planted_every - 2) / planted_every)) state.SkipWithError("not the planted keys");
}
BENCHMARK(BM_AuditFleet)
    ->ArgNames({"keys", "memory_MiB"})  // memory 0: the default bound
    ->Args({1000000, 0})
    ->Args({1000000, 1024})
    ->Args({10000000, 0})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
