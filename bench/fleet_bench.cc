// SPDX-License-Identifier: BSD-2-Clause
// `qv-keygen-cli audit --moduli` over a fleet of 1024-bit moduli as a whole process, as a user
// runs it: 10^6 moduli with the default memory bound and inside --memory 1G, and 10^7 (whose trees
// would need about 30 GB in one piece) with the default bound. Counters: wall_s, peak_rss_MiB
// (the child's peak), cores_used (its CPU time / wall time), weak (must be the planted keys).
// The moduli are made once (10^7: most of an hour on 15 cores) and kept in the build folder.
#include <benchmark/benchmark.h>
#include <gmp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "primes.h"

namespace {

// Every planted_every-th modulus takes its second prime from the one before it.
constexpr std::size_t planted_every = 10000;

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
        if (i % planted_every != 1) qvk::bench::random_prime(p, random);
        qvk::bench::random_prime(q, random);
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
  qvk::bench::ChildRun child;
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
  qvk::bench::ChildRun child = qvk::bench::run_child(args, fd);
  close(fd);
  if (child.status > 1) std::abort();
  std::size_t weak = 0;
  std::ifstream found(out);
  for (std::string line; std::getline(found, line);) weak += line.find(": shared-prime: ") != std::string::npos;
  std::filesystem::remove(out);
  return {child, weak};
}

void BM_AuditFleet(benchmark::State& state) {
  std::size_t count = static_cast<std::size_t>(state.range(0));
  std::filesystem::path file = moduli_file(count);
  Run run{};
  for (auto _ : state) {
    run = audit(file, state.range(1));
    state.SetIterationTime(run.child.seconds);
  }
  state.counters["wall_s"] = run.child.seconds;
  state.counters["peak_rss_MiB"] = run.child.peak_mib;
  state.counters["cores_used"] = run.child.cpu_seconds / run.child.seconds;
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
