// SPDX-License-Identifier: BSD-2-Clause
#include "audit/parts.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>

#include "audit/spill.h"

namespace qvk::audit {
namespace {

// What the trees of one batch GCD hold at their peak, as measured: the levels in flight and
// GMP's working space for the top ones, some 20 times the moduli, and what each thread holds
// (its part's tree, the heap it keeps; measured at 10^5 keys on 1 and 15 threads).
constexpr std::size_t tree_factor = 24, thread_bytes = std::size_t{14} << 20, fixed_bytes = std::size_t{8} << 20;
// After the trees, each modulus holds its gcd and a few indexes.
constexpr std::size_t after_bytes_per_modulus = 64;
// A part of fewer moduli saves no memory worth its pairs.
constexpr std::size_t fewest_in_part = 64;
// Left to the system and the rest of the machine when the bound is what is free.
constexpr std::size_t margin_bytes = std::size_t{512} << 20;

std::size_t number_bytes(const Mpz& m) { return mpz_size(m.get()) * sizeof(mp_limb_t) + 32; }

std::size_t tree_bytes(std::size_t bytes, unsigned threads) {
  // A small set leaves most threads idle and their heaps small.
  return tree_factor * bytes + std::min<std::size_t>(threads * thread_bytes, 256 * bytes) + fixed_bytes;
}

std::size_t meminfo_kib(const char* path, std::string_view field) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::strtoull(line.c_str() + field.size(), nullptr, 10);
  return 0;
}

struct Plan {
  std::size_t parts = 1, products_at_once = 1, pairs_at_once = 1, need = 0;
};

// The parts' first moduli, the sums of bytes before each modulus.
std::vector<std::size_t> byte_sums(const std::vector<const Mpz*>& moduli) {
  std::vector<std::size_t> sums(moduli.size() + 1, 0);
  for (std::size_t i = 0; i < moduli.size(); ++i) sums[i + 1] = sums[i] + number_bytes(*moduli[i]);
  return sums;
}

std::size_t first(std::size_t part, std::size_t parts, std::size_t n) { return part * n / parts; }

// What k parts need at their peak. The parts' products and cofactors wait in a file, each read
// back only by the step that uses it, so that no step holds the others': a part's product being
// made (its leaves, two levels and GMP's room for the top product), a pair, or a part's trees
// and its cofactor.
Plan plan(const std::vector<std::size_t>& sums, std::size_t k, std::size_t room, unsigned threads) {
  std::size_t n = sums.size() - 1, total = sums.back(), part = 0;
  for (std::size_t p = 0; p < k; ++p) part = std::max(part, sums[first(p + 1, k, n)] - sums[first(p, k, n)]);
  Plan made{k, 1, 0};
  if (k == 1) {
    made.need = tree_bytes(total, threads);
    return made;
  }
  // The product's reciprocal, a division of twice its size, holds some 15 times a part.
  std::size_t product = 15 * part;
  made.products_at_once = std::clamp<std::size_t>(room / product, 1, threads);
  std::size_t products = std::min<std::size_t>(k, made.products_at_once) * product;
  std::size_t descent = part + tree_bytes(part, threads);
  // A pair holds P_i and its reciprocal, then P_j and its remainder, then the remainder's
  // product with Y_i and GMP's room for the products that reduce it: some 13 times a part.
  std::size_t pair = 13 * part;
  made.need = std::max({products, descent, pair});
  made.pairs_at_once = std::clamp<std::size_t>(room / pair, 1, threads);
  return made;
}

std::optional<Plan> plan_for(const std::vector<const Mpz*>& moduli, std::size_t room, unsigned threads) {
  std::vector<std::size_t> sums = byte_sums(moduli);
  std::size_t most = std::max<std::size_t>(1, moduli.size() / fewest_in_part);
  // A knob for tests: the set cut into this many parts whatever the room.
  if (const char* forced = std::getenv("QVK_AUDIT_PARTS"); forced != nullptr && std::atoi(forced) > 0)
    return plan(sums, static_cast<std::size_t>(std::atoi(forced)), SIZE_MAX, threads);
  auto next = [&](std::size_t k) { return std::min(most, std::max(k + 1, k * 9 / 8)); };
  std::optional<Plan> best;
  double best_time = 0;
  for (std::size_t k = 1;; k = next(k)) {
    Plan p = plan(sums, k, room, threads);
    if (p.need <= room) {
      if (k == 1) return p;
      // The pairs take nearly all the time, k(k - 1) of them, each in time and memory about in
      // proportion to a part, as many at once as the room holds: more parts than the fewest that
      // fit can be quicker, where the room holds a pair more at once.
      // Their time, in units of the pairs of all parts' size: k(k - 1) pairs of 1/k each.
      double time = static_cast<double>(k - 1) / static_cast<double>(p.pairs_at_once);
      if (!best || time < best_time) best = p, best_time = time;
      if (k >= 4 * best->parts) break;
    }
    if (k == most) break;
  }
  return best;
}

using Level = std::vector<Mpz>;

Mpz product_of(const std::vector<const Mpz*>& moduli, std::size_t from, std::size_t to) {
  Level level;
  level.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) level.push_back(*moduli[i]);
  while (level.size() > 1) {
    Level above((level.size() + 1) / 2);
    for (std::size_t i = 0; i < above.size(); ++i)
      if (2 * i + 1 < level.size()) mpz_mul(above[i].get(), level[2 * i].get(), level[2 * i + 1].get());
      else above[i] = std::move(level[2 * i]);
    level = std::move(above);
  }
  return level.empty() ? Mpz(1) : std::move(level.front());
}

// floor(2^(2b) / m), m of b bits: with it a number below m^2 is reduced modulo m by two
// products (Barrett), in less time and less working space than GMP's division.
Mpz reciprocal(const Mpz& m) {
  std::size_t b = mpz_sizeinbase(m.get(), 2);
  Mpz r(1);
  mpz_mul_2exp(r.get(), r.get(), 2 * b);
  mpz_tdiv_q(r.get(), r.get(), m.get());
  return r;
}

// n mod m for 0 <= n < m^2, n given up: q = floor(floor(n / 2^(b-1)) * reciprocal / 2^(b+1)) is
// at most two below floor(n / m), so n - q m lies in [0, 3m) and only its low b + 2 bits count.
// Each step makes fresh numbers, as a shift in place keeps its room.
Mpz reduced(Mpz n, const Mpz& m, const Mpz& inverse) {
  std::size_t b = mpz_sizeinbase(m.get(), 2);
  Mpz high, low, q;
  mpz_tdiv_q_2exp(high.get(), n.get(), b - 1);
  mpz_tdiv_r_2exp(low.get(), n.get(), b + 2);
  n.release();
  mpz_mul(high.get(), high.get(), inverse.get());
  mpz_tdiv_q_2exp(q.get(), high.get(), b + 1);
  high.release();
  mpz_mul(q.get(), q.get(), m.get());
  mpz_sub(q.get(), low.get(), q.get());
  low.release();
  Mpz r;
  mpz_fdiv_r_2exp(r.get(), q.get(), b + 2);
  q.release();
  while (mpz_cmp(r.get(), m.get()) >= 0) mpz_sub(r.get(), r.get(), m.get());
  return r;
}

// Below this size GMP's division is the quicker, and its working space small.
constexpr std::size_t reciprocal_limbs = 1024;
bool by_reciprocal(const Mpz& m) { return mpz_size(m.get()) >= reciprocal_limbs; }
constexpr std::size_t trim_limbs = (std::size_t{1} << 20) / sizeof(mp_limb_t);

constexpr int product_priority = 1000, pair_priority = 500;

// work(0) ... work(count - 1), each a task, at most at_once of them at a time: each starts the
// next when it ends. The first exception a work throws starts no more and is thrown here.
void at_most(TaskPool& pool, std::size_t count, std::size_t at_once, int priority,
             const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::mutex failed_mutex;
  std::exception_ptr failed;
  {
    TaskGroup tasks(pool);
    std::function<void()> one = [&] {
      std::size_t at = next.fetch_add(1);
      if (at >= count) return;
      try {
        work(at);
      } catch (...) {
        std::lock_guard lock(failed_mutex);
        if (!failed) failed = std::current_exception();
        next = count;
        return;
      }
      tasks.submit(priority, one);
    };
    for (std::size_t s = 0; s < std::min(at_once, count); ++s) tasks.submit(priority, one);
    tasks.wait();
  }
  if (failed) std::rethrow_exception(failed);
}

std::vector<Mpz> in_parts(const std::vector<const Mpz*>& moduli, std::size_t parts, std::size_t products_at_once,
                          std::size_t pairs_at_once, TaskPool& pool, const TreeProgress& progress) {
  const std::size_t n = moduli.size();
  parts = std::min(parts, n / 2);
  if (parts <= 1) return batch_gcd(moduli, pool, progress);
  const std::size_t pairs = parts * (parts - 1), per_descent = 100;
  std::mutex progress_mutex;
  std::size_t done = 0;
  const std::size_t total = parts + pairs + parts * per_descent;
  auto step = [&](std::size_t steps) {
    if (!progress) return;
    std::lock_guard lock(progress_mutex);
    done += steps;
    progress(done, total);
  };

  // Slots 0 .. parts - 1 hold the parts' products, then their cofactors (less than the product,
  // which has no more limbs than its moduli), then their reciprocals (a bit more).
  std::vector<std::size_t> limbs(3 * parts, 0);
  for (std::size_t p = 0; p < parts; ++p) {
    for (std::size_t i = first(p, parts, n); i < first(p + 1, parts, n); ++i) limbs[p] += mpz_size(moduli[i]->get());
    limbs[parts + p] = limbs[p];
    limbs[2 * parts + p] = limbs[p] + 1;
  }
  SpillFile file(limbs);
  auto product = [&](std::size_t p) { return file.read(p); };
  auto cofactor = [&](std::size_t p) { return file.read(parts + p); };

  // Each part's product, a part on each thread, as many at once as the room allows; each goes to
  // the file as soon as it is made.
  at_most(pool, parts, products_at_once, product_priority, [&](std::size_t p) {
    Mpz made = product_of(moduli, first(p, parts, n), first(p + 1, parts, n));
    file.write(p, made);
    file.write(parts + p, Mpz(1));
    if (by_reciprocal(made)) file.write(2 * parts + p, reciprocal(made));
    step(1);
  });

  // For each part i, the product of all others modulo its own: for each pair (i, j), the
  // product of j reduced modulo that of i and multiplied in. Each pair is a task, at most
  // pairs_at_once of them at a time (each holds numbers of a part's size); a pair starts the
  // next when it ends. The pairs are taken by j, so that those at work at once are of different i.
  malloc_trim(0);  // the levels the products went through, freed on many threads
  std::vector<std::mutex> cofactor_mutex(parts);
  at_most(pool, pairs, pairs_at_once, pair_priority, [&](std::size_t at) {
    std::size_t j = at / (parts - 1), i = at % (parts - 1);
    if (i >= j) ++i;
    Mpz modulus = product(i), r;
    {
      Mpz other = product(j);
      mpz_tdiv_r(r.get(), other.get(), modulus.get());
    }
    {
      std::lock_guard lock(cofactor_mutex[i]);
      Mpz y = cofactor(i);
      mpz_mul(r.get(), r.get(), y.get());
      y.release();
      if (by_reciprocal(modulus)) {
        file.write(parts + i, reduced(std::move(r), modulus, file.read(2 * parts + i)));
      } else {
        mpz_tdiv_r(y.get(), r.get(), modulus.get());
        file.write(parts + i, y);
      }
    }
    // What GMP's multiplication and division left in this thread's heap goes back now: else each
    // thread a pair ever ran on keeps its own, beyond what the plan allows for a pair. Small
    // parts leave little, and a trim after each of their many pairs would cost more than them.
    bool large = mpz_size(modulus.get()) >= trim_limbs;
    modulus.release();
    if (large) malloc_trim(0);
    step(1);
  });

  // Each part's trees in turn, on all threads, descended from its cofactor.
  std::vector<Mpz> gcds(n);
  for (std::size_t p = 0; p < parts; ++p) {
    std::size_t from = first(p, parts, n), to = first(p + 1, parts, n);
    std::vector<const Mpz*> part(moduli.begin() + static_cast<std::ptrdiff_t>(from),
                                 moduli.begin() + static_cast<std::ptrdiff_t>(to));
    std::size_t shown = 0;
    Mpz y = cofactor(p);
    std::vector<Mpz> found = batch_gcd(part, pool, [&](std::size_t d, std::size_t t) {
      std::size_t now = d * per_descent / std::max<std::size_t>(t, 1);
      if (now > shown) step(now - shown), shown = now;
    }, &y);
    y.release();
    malloc_trim(0);
    for (std::size_t k = 0; k < found.size(); ++k) gcds[from + k] = std::move(found[k]);
  }
  return gcds;
}

}  // namespace

std::size_t free_memory() {
  std::size_t available = meminfo_kib("/proc/meminfo", "MemAvailable:") * 1024;
  return available > margin_bytes ? available - margin_bytes : 0;
}

std::size_t resident_memory() {
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::optional<std::size_t> parts_for(const std::vector<const Mpz*>& moduli, std::size_t room, unsigned threads) {
  std::optional<Plan> p = plan_for(moduli, room, threads);
  if (!p) return std::nullopt;
  return p->parts;
}

std::size_t least_room(const std::vector<const Mpz*>& moduli, unsigned threads) {
  std::vector<std::size_t> sums = byte_sums(moduli);
  return plan(sums, std::max<std::size_t>(1, moduli.size() / fewest_in_part), SIZE_MAX, threads).need;
}

std::vector<Mpz> batch_gcd_parts(const std::vector<const Mpz*>& moduli, std::size_t parts, TaskPool& pool,
                                 const TreeProgress& progress) {
  return in_parts(moduli, parts, pool.threads(), pool.threads(), pool, progress);
}

std::vector<Mpz> bounded_batch_gcd(const std::vector<const Mpz*>& moduli, std::size_t bound, TaskPool& pool,
                                   const TreeProgress& progress, std::size_t* parts_used) {
  const std::size_t after = after_bytes_per_modulus * moduli.size(), resident = resident_memory();
  std::size_t room = bound > resident + after ? bound - resident - after : 0;
  std::optional<Plan> p = plan_for(moduli, bound == 0 ? SIZE_MAX : room, pool.threads());
  if (!p) throw MemoryTooSmall{resident + after + least_room(moduli, pool.threads())};
  std::size_t parts = std::max<std::size_t>(1, std::min(p->parts, moduli.size() / 2));
  if (parts_used != nullptr) *parts_used = parts;
  return in_parts(moduli, parts, p->products_at_once, p->pairs_at_once, pool, progress);
}

}  // namespace qvk::audit
