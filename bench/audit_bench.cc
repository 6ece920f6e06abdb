// SPDX-License-Identifier: BSD-2-Clause
// The audit of many key lines: wall time, peak memory and cores at 10^4, 10^5 and 10^6 keys.
// Build with -DQVK_BENCH=ON, Release. QVK_AUDIT_JOBS sets the threads (default: online CPUs).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gmp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/bn.h>

#include "audit/audit.h"
#include "primes.h"

namespace qvk::audit {
namespace {

constexpr std::size_t most_keys = 1000000;
// Every planted_every-th key takes its second prime from the key before it.
constexpr std::size_t planted_every = 10000;

unsigned jobs() {
  if (const char* text = std::getenv("QVK_AUDIT_JOBS")) return static_cast<unsigned>(std::atoi(text));
  return static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN));
}

using bench::random_prime;

// Key lines of 1024-bit moduli, each of two random 512-bit primes, some planted to share one;
// made once (some minutes) and kept in the build folder, one file per size.
std::filesystem::path key_file(std::size_t count) {
  std::filesystem::path folder = QVK_BENCH_DATA;
  auto named = [&](std::size_t n) { return folder / ("audit-keys-" + std::to_string(n) + ".txt"); };
  if (!std::filesystem::exists(named(most_keys))) {
    std::vector<std::string> lines(most_keys);
    unsigned threads = std::max(1u, jobs());
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        gmp_randstate_t random;
        gmp_randinit_default(random);
        gmp_randseed_ui(random, 1000 + t);
        mpz_t p, q, n;
        mpz_inits(p, q, n, nullptr);
        // The planted key takes the first prime of the key before it, which this thread made too.
        std::size_t first = t * most_keys / threads, end = (t + 1) * most_keys / threads;
        while (first % planted_every != 0 && first > 0) --first;
        while (end % planted_every != 0 && end < most_keys) --end;
        for (std::size_t i = first; i < end; ++i) {
          if (i % planted_every != 1) random_prime(p, random);
          random_prime(q, random);
          mpz_mul(n, p, q);
          char* text = mpz_get_str(nullptr, 10, n);
          lines[i] = "1024 65537 " + std::string(text) + " key" + std::to_string(i) + "@bench\n";
          void (*release)(void*, std::size_t);
          mp_get_memory_functions(nullptr, nullptr, &release);
          release(text, std::strlen(text) + 1);
        }
        mpz_clears(p, q, n, nullptr);
        gmp_randclear(random);
      });
    for (auto& thread : pool) thread.join();
    for (std::size_t n = 10000; n <= most_keys; n *= 10) {
      std::ofstream out(named(n).string() + ".new");
      for (std::size_t i = 0; i < n; ++i) out << lines[i];
      out.close();
      std::filesystem::rename(named(n).string() + ".new", named(n));
    }
  }
  return named(count);
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The peak resident size since the last reset, in MiB.
double peak_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The shipped list of known primes, as the command reads it by default.
KnownLists shipped_lists() {
  KnownLists lists;
  int bad_line = 0;
  if (!read_known_primes(QVK_KNOWN_PRIMES_SOURCE, lists.known_primes, bad_line)) std::abort();
  return lists;
}

// The key lines of a file, read as the command reads them.
KeySet read_key_lines(const std::filesystem::path& file) {
  KeySet set;
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || !add_key_file(set, set.add_file(file.string()), fd).found()) std::abort();
  close(fd);
  return set;
}

// Reading the key lines from their file and the whole audit, as the command runs them; with
// lists 1, also against the shipped list of known primes.
void BM_AuditKeyLines(benchmark::State& state) {
  auto count = static_cast<std::size_t>(state.range(0));
  const KnownLists lists = state.range(1) == 1 ? shipped_lists() : KnownLists{};
  std::filesystem::path file = key_file(count);
  std::size_t weak = 0;
  double cpu = 0, wall = 0, peak = 0, read = 0;
  for (auto _ : state) {
    reset_peak();
    double cpu_start = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    KeySet set = read_key_lines(file);
    read = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<KeyFindings> found = audit_keys(set, jobs(), {}, lists);
    weak = 0;
    for (const KeyFindings& f : found) weak += f.weak() ? 1 : 0;
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = cpu_seconds() - cpu_start;
    peak = peak_mib();
    benchmark::DoNotOptimize(found);
  }
  // Each planted key and the key before it share a prime; no other key is weak.
  if (weak != 2 * ((count - 2) / planted_every + 1)) state.SkipWithError("not the planted weak keys");
  state.counters["keys"] = static_cast<double>(count);
  state.counters["weak"] = static_cast<double>(weak);
  state.counters["jobs"] = jobs();
  state.counters["cores_used"] = cpu / wall;
  state.counters["peak_rss_MiB"] = peak;
  state.counters["read_s"] = read;
  state.counters["us_per_key"] = wall * 1e6 / static_cast<double>(count);
}
BENCHMARK(BM_AuditKeyLines)
    ->ArgNames({"keys", "lists"})
    ->ArgsProduct({{10000, 100000, 1000000}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);


// The same within a memory bound (MiB), the trees cut into parts where they do not fit. Run it
// in a process of its own (--benchmark_filter): what an earlier run left in the heap counts.
void BM_AuditWithinMemory(benchmark::State& state) {
  auto count = static_cast<std::size_t>(state.range(0));
  std::size_t bound = static_cast<std::size_t>(state.range(1)) << 20, parts = 0;
  std::filesystem::path file = key_file(count);
  bool planted = false;
  double cpu = 0, wall = 0, peak = 0, read_peak = 0;
  for (auto _ : state) {
    reset_peak();
    double cpu_start = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    KeySet set = read_key_lines(file);
    read_peak = peak_mib();
    std::vector<KeyFindings> found = audit_keys(set, jobs(), {}, {}, bound, &parts);
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = cpu_seconds() - cpu_start;
    peak = peak_mib();
    // The findings are exactly the planted pairs: each planted key and the key before it, one
    // shared-prime finding naming the other.
    planted = found.size() == 2 * ((count - 2) / planted_every + 1);
    for (std::size_t k = 0; planted && k < found.size(); k += 2) {
      std::size_t a = found[k].key, b = found[k + 1].key;
      planted = b == a + 1 && b % planted_every == 1 && found[k].findings.size() == 1 &&
                found[k + 1].findings.size() == 1 && found[k].findings[0].kind == Kind::shared_prime &&
                found[k].findings[0].with == std::vector<std::size_t>{b} &&
                found[k + 1].findings[0].with == std::vector<std::size_t>{a};
    }
    benchmark::DoNotOptimize(found);
  }
  if (!planted) state.SkipWithError("not the planted findings");
  state.counters["keys"] = static_cast<double>(count);
  state.counters["bound_MiB"] = static_cast<double>(bound >> 20);
  state.counters["parts"] = static_cast<double>(parts);
  state.counters["jobs"] = jobs();
  state.counters["cores_used"] = cpu / wall;
  state.counters["peak_rss_MiB"] = peak;
  state.counters["read_MiB"] = read_peak;
}
BENCHMARK(BM_AuditWithinMemory)
    ->Args({100000, 256})
    ->Args({1000000, 1024})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// One default key on many devices: each finding names a bounded number of the other places,
// so that time and memory grow with the copies, not with their square.
void BM_AuditOneKeyCopies(benchmark::State& state) {
  auto count = static_cast<std::size_t>(state.range(0));
  std::filesystem::path file = std::filesystem::path(QVK_BENCH_DATA) / ("audit-copies-" + std::to_string(count) + ".txt");
  if (!std::filesystem::exists(file)) {
    std::ifstream keys(key_file(10000));
    std::string line;
    std::getline(keys, line);
    std::ofstream out(file);
    for (std::size_t i = 0; i < count; ++i) out << line << "\n";
  }
  std::size_t named = 0;
  double wall = 0, peak = 0;
  for (auto _ : state) {
    reset_peak();
    auto start = std::chrono::steady_clock::now();
    KeySet set = read_key_lines(file);
    std::vector<KeyFindings> found = audit_keys(set, jobs());
    named = 0;
    for (const KeyFindings& f : found)
      for (const Finding& finding : f.findings) named += finding.with.size();
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak = peak_mib();
    benchmark::DoNotOptimize(found);
  }
  if (named != count * partners_named) state.SkipWithError("not the bounded partners");
  state.counters["keys"] = static_cast<double>(count);
  state.counters["named"] = static_cast<double>(named);
  state.counters["peak_rss_MiB"] = peak;
  state.counters["us_per_key"] = wall * 1e6 / static_cast<double>(count);
}
BENCHMARK(BM_AuditOneKeyCopies)->Arg(100000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Key lines of the given moduli, in memory, e = 65537.
KeySet key_set(const std::vector<Mpz>& moduli) {
  KeySet set;
  std::size_t file = set.add_file("moduli");
  BIGNUM* e = nullptr;
  BN_dec2bn(&e, "65537");
  for (std::size_t i = 0; i < moduli.size(); ++i) {
    char* hex = mpz_get_str(nullptr, 16, moduli[i].get());
    BIGNUM* n = nullptr;
    BN_hex2bn(&n, hex);
    set.add(file, static_cast<int>(i + 1), e, n, "k");
    BN_free(n);
    void (*release)(void*, std::size_t);
    mp_get_memory_functions(nullptr, nullptr, &release);
    release(hex, std::strlen(hex) + 1);
  }
  BN_free(e);
  return set;
}

std::vector<Mpz> random_primes(std::size_t count, unsigned long seed) {
  std::vector<Mpz> primes(count);
  unsigned threads = std::max(1u, jobs());
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      gmp_randstate_t random;
      gmp_randinit_default(random);
      gmp_randseed_ui(random, seed * 100 + t);
      for (std::size_t i = t; i < count; i += threads) random_prime(primes[i].get(), random);
      gmp_randclear(random);
    });
  for (auto& thread : pool) thread.join();
  return primes;
}

// Every pair of 200 primes, 19,900 keys each of whose primes stands in 198 others, beside as many
// keys of random primes (the floor): partners are found in time that grows with the keys and
// primes, not with their pairs.
void BM_AuditAllPairs(benchmark::State& state) {
  const bool pairs = state.range(0) == 1;
  constexpr std::size_t prime_count = 200, key_count = prime_count * (prime_count - 1) / 2;
  std::vector<Mpz> moduli;
  if (pairs) {
    std::vector<Mpz> primes = random_primes(prime_count, 7);
    for (std::size_t a = 0; a < prime_count; ++a)
      for (std::size_t b = a + 1; b < prime_count; ++b) {
        Mpz& n = moduli.emplace_back();
        mpz_mul(n.get(), primes[a].get(), primes[b].get());
      }
  } else {
    std::vector<Mpz> primes = random_primes(2 * key_count, 8);
    for (std::size_t i = 0; i < key_count; ++i) {
      Mpz& n = moduli.emplace_back();
      mpz_mul(n.get(), primes[2 * i].get(), primes[2 * i + 1].get());
    }
  }
  KeySet set = key_set(moduli);
  moduli = {};
  std::size_t weak = 0, partners = 0;
  for (auto _ : state) {
    std::vector<KeyFindings> found = audit_keys(set, jobs());
    weak = partners = 0;
    for (const KeyFindings& f : found) {
      weak += f.weak() ? 1 : 0;
      for (const Finding& finding : f.findings) partners += finding.with.size() + finding.more;
    }
    benchmark::DoNotOptimize(found);
  }
  // Each key of the pairs shares a prime with 2 * 198 others.
  if (weak != (pairs ? key_count : 0) || partners != (pairs ? key_count * 2 * (prime_count - 2) : 0))
    state.SkipWithError("not the expected partners");
  state.counters["keys"] = static_cast<double>(key_count);
  state.counters["weak"] = static_cast<double>(weak);
  state.counters["jobs"] = jobs();
}
BENCHMARK(BM_AuditAllPairs)->ArgName("all_pairs")->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The checks of one key that came with the known weaknesses, on one core, per key: what they
// add to an audit of 10^6 keys is 10^6 times this over the cores, less the time the trees
// leave cores idle. Wiener's test runs only for exponents of more than 32 bits (here none, as
// in fleets of keys made by usual tools); one blocklist of 10^6 records is searched.
void BM_NewPerKeyChecks(benchmark::State& state) {
  std::vector<Mpz> primes = random_primes(2000, 9);
  std::vector<Mpz> moduli(1000);
  for (std::size_t i = 0; i < moduli.size(); ++i) mpz_mul(moduli[i].get(), primes[2 * i].get(), primes[2 * i + 1].get());
  std::filesystem::path list_file = std::filesystem::path(QVK_BENCH_DATA) / "audit-blocklist.dat";
  if (!std::filesystem::exists(list_file)) {
    std::vector<std::array<unsigned char, 16>> records(1000000);
    gmp_randstate_t random;
    gmp_randinit_default(random);
    for (auto& r : records)
      for (auto& b : r) b = static_cast<unsigned char>(gmp_urandomm_ui(random, 256));
    gmp_randclear(random);
    std::sort(records.begin(), records.end());
    std::ofstream out(list_file, std::ios::binary);
    for (const auto& r : records) out.write(reinterpret_cast<const char*>(r.data()), 16);
  }
  std::optional<Blocklist> list = Blocklist::open(list_file);
  if (!list) std::abort();
  const Mpz e(65537);
  const int what = static_cast<int>(state.range(0));
  std::size_t found = 0, at = 0;
  auto one = [&](const Mpz& n) {
    switch (what) {
      case 1: return roca_mark(n);
      case 2: return sparse_bits(n);
      case 3: return small_private_exponent(e, n);
      case 4: return list->find(block_hash(n)).has_value();
      case 6: return prime_or_prime_power(n);
      default: return roca_mark(n) || sparse_bits(n) || small_private_exponent(e, n) || list->find(block_hash(n)).has_value();
    }
  };
  // Two keys an iteration, as the audit takes them for the prime test.
  for (auto _ : state) {
    const Mpz& a = moduli[at++ % moduli.size()];
    const Mpz& b = moduli[at++ % moduli.size()];
    if (what == 0 || what == 5) {
      auto [first, second] = primes_or_prime_powers(a, b);
      found += first + second;
    }
    if (what != 0) found += one(a) + one(b);
  }
  state.SetItemsProcessed(2 * state.iterations());
  if (found != 0) state.SkipWithError("a sound key found weak");
}
BENCHMARK(BM_NewPerKeyChecks)
    ->ArgName("check")  // 0 prime (two at once), 1 roca, 2 sparse, 3 wiener, 4 blocklist, 5 all, 6 prime (one)
    ->DenseRange(0, 6)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qvk::audit
