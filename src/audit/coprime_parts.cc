// SPDX-License-Identifier: BSD-2-Clause
#include "audit/coprime_parts.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <unordered_map>

#include "audit/batch_gcd.h"
#include "audit/keyed_hash.h"

namespace qvk::audit {
namespace {

using Level = std::vector<Mpz>;

// A number that one modulus's part or a split has given, and what it split into.
struct Piece {
  Mpz value;
  std::vector<std::size_t> parts;  // none while it is not split
};

class Pieces {
 public:
  std::size_t find_or_add(const Mpz& value) {
    std::uint64_t hash = keyed_hash(value);
    auto [from, to] = index_.equal_range(hash);
    for (auto at = from; at != to; ++at)
      if (mpz_cmp(pieces_[at->second].value.get(), value.get()) == 0) return at->second;
    pieces_.push_back({value, {}});
    index_.emplace(hash, pieces_.size() - 1);
    return pieces_.size() - 1;
  }
  // x = a * (x / a), for a proper divisor a.
  void split(std::size_t x, const Mpz& a) {
    Mpz rest;
    mpz_divexact(rest.get(), pieces_[x].value.get(), a.get());
    std::size_t first = find_or_add(a), second = find_or_add(rest);
    pieces_[x].parts = {first, second};
  }
  std::vector<std::size_t> unsplit() const {
    std::vector<std::size_t> ids;
    for (std::size_t id = 0; id < pieces_.size(); ++id)
      if (pieces_[id].parts.empty()) ids.push_back(id);
    return ids;
  }
  const Piece& operator[](std::size_t id) const { return pieces_[id]; }
  std::size_t size() const { return pieces_.size(); }

 private:
  std::vector<Piece> pieces_;
  std::unordered_multimap<std::uint64_t, std::size_t> index_;
};

Level level_above(const Level& below, TaskPool& pool) {
  Level above((below.size() + 1) / 2);
  pool.for_each(above.size(), 0, [&](std::size_t i) {
    if (2 * i + 1 < below.size()) mpz_mul(above[i].get(), below[2 * i].get(), below[2 * i + 1].get());
    else mpz_set(above[i].get(), below[2 * i].get());
  });
  return above;
}

}  // namespace

std::vector<Mpz> divisors_beside(const std::vector<const Mpz*>& values, const std::vector<std::size_t>& queries,
                                 TaskPool& pool, unsigned long seed) {
  const std::size_t n = values.size();
  std::vector<Mpz> found(queries.size());
  if (n < 2 || queries.empty()) return found;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937_64(seed));
  std::vector<Level> levels(1);
  for (std::size_t v : order) levels[0].push_back(*values[v]);

  // The leaf of each query, and for each leaf which query it is (or none).
  std::vector<std::size_t> position(n), query_at(n, queries.size());
  for (std::size_t k = 0; k < n; ++k) position[order[k]] = k;
  for (std::size_t q = 0; q < queries.size(); ++q) query_at[position[queries[q]]] = q;
  std::vector<char> open(n);
  for (std::size_t k = 0; k < n; ++k) open[k] = query_at[k] != queries.size();
  std::vector<std::size_t> open_before(n + 1);
  auto any_open = [&](std::size_t level, std::size_t node) {
    std::size_t first = node << level, end = std::min((node + 1) << level, n);
    return open_before[end] != open_before[first];
  };
  // r is the product beside the path reduced modulo the node; a leaf split by it is closed. Each
  // task closes leaves of its own subtree only.
  auto descend = [&](auto& self, std::size_t level, std::size_t node, const Mpz& r) -> void {
    if (mpz_sgn(r.get()) == 0) {
      // The node divides the sibling: every prime below stands beside it, no leaf is split.
      for (std::size_t k = node << level; k < std::min((node + 1) << level, n); ++k) open[k] = 0;
      return;
    }
    if (level == 0) {
      // The first sibling that holds any of its primes closes the leaf, split or not: higher
      // siblings would cost more than the next round, where more primes stand alone.
      Mpz g;
      mpz_gcd(g.get(), r.get(), levels[0][node].get());
      if (mpz_cmp_ui(g.get(), 1) == 0) return;
      if (mpz_cmp(g.get(), levels[0][node].get()) != 0) found[query_at[node]] = std::move(g);
      open[node] = 0;
      return;
    }
    for (std::size_t child = 2 * node; child < std::min(2 * node + 2, levels[level - 1].size()); ++child) {
      if (!any_open(level - 1, child)) continue;
      Mpz reduced;
      mpz_tdiv_r(reduced.get(), r.get(), levels[level - 1][child].get());
      self(self, level - 1, child, reduced);
    }
  };
  // Lowest first: the smallest sibling that holds a prime of a leaf is the likeliest to hold only
  // one of them. Each level is made once the one below leaves a leaf open: the high levels, the
  // dearest to make, are often never needed. The root is no one's sibling.
  for (std::size_t level = 0;; ++level) {
    for (std::size_t k = 0; k < n; ++k) open_before[k + 1] = open_before[k] + (open[k] != 0);
    if (open_before[n] == 0) break;
    if (level == levels.size()) {
      if (levels.back().size() <= 2) break;
      levels.push_back(level_above(levels.back(), pool));
    }
    const Level& nodes = levels[level];
    std::vector<std::size_t> wanted;
    for (std::size_t node = 0; node < nodes.size(); ++node)
      if ((node ^ 1) < nodes.size() && any_open(level, node)) wanted.push_back(node);
    // A few runs of nodes per thread: the low levels have many nodes of little work each.
    std::size_t runs = std::min<std::size_t>(wanted.size(), 4 * pool.threads());
    pool.for_each(runs, 0, [&, level](std::size_t run) {
      Mpz r;
      for (std::size_t k = run * wanted.size() / runs; k < (run + 1) * wanted.size() / runs; ++k) {
        std::size_t node = wanted[k];
        mpz_tdiv_r(r.get(), nodes[node ^ 1].get(), nodes[node].get());
        descend(descend, level, node, r);
      }
    });
  }
  return found;
}

std::vector<std::vector<std::size_t>> coprime_parts(const std::vector<const Mpz*>& values, TaskPool& pool,
                                                    unsigned long seed, const std::vector<char>& whole_hint) {
  Pieces pieces;
  std::vector<std::size_t> top;
  top.reserve(values.size());
  for (const Mpz* value : values) top.push_back(pieces.find_or_add(*value));

  // Each round takes the numbers not yet split: the gcd of each with the product of the others
  // splits those that share only some of their primes; those whose every prime stands elsewhere
  // are split by the subtrees beside them. Once no gcd is above 1, the numbers are coprime.
  constexpr int most_rounds = 64, most_tries = 4;
  for (int round = 0, tries = 0; round < most_rounds; ++round) {
    std::vector<std::size_t> current = pieces.unsplit();
    if (current.size() < 2) break;
    std::vector<const Mpz*> numbers;
    for (std::size_t id : current) numbers.push_back(&pieces[id].value);
    std::vector<std::size_t> whole;  // positions in current
    std::vector<std::pair<std::size_t, Mpz>> splits;
    if (round == 0 && !whole_hint.empty()) {
      // What the caller knows saves the first gcds; a wrong hint costs only time.
      for (std::size_t v = 0; v < values.size(); ++v)
        if (whole_hint[v]) whole.push_back(static_cast<std::size_t>(std::lower_bound(current.begin(), current.end(), top[v]) - current.begin()));
      std::sort(whole.begin(), whole.end());
      whole.erase(std::unique(whole.begin(), whole.end()), whole.end());
    } else {
      std::vector<Mpz> gcds = batch_gcd(numbers, pool);
      for (std::size_t k = 0; k < current.size(); ++k) {
        if (mpz_cmp_ui(gcds[k].get(), 1) == 0) continue;
        if (mpz_cmp(gcds[k].get(), numbers[k]->get()) == 0) whole.push_back(k);
        else splits.emplace_back(current[k], std::move(gcds[k]));
      }
      if (whole.empty() && splits.empty()) break;
    }
    std::vector<Mpz> divisors = divisors_beside(numbers, whole, pool, seed * 1000003 + static_cast<unsigned long>(round));
    for (std::size_t w = 0; w < whole.size(); ++w)
      if (mpz_sgn(divisors[w].get()) != 0) splits.emplace_back(current[whole[w]], std::move(divisors[w]));
    if (splits.empty() && round > 0 && ++tries >= most_tries) {
      // The trees split none of them, try after try: a gcd with each other number still may.
      Mpz g;
      for (std::size_t k : whole)
        for (const Mpz* other : numbers) {
          mpz_gcd(g.get(), numbers[k]->get(), other->get());
          if (mpz_cmp_ui(g.get(), 1) != 0 && mpz_cmp(g.get(), numbers[k]->get()) != 0) {
            splits.emplace_back(current[k], g);
            break;
          }
        }
      if (splits.empty()) break;
    }
    if (!splits.empty()) tries = 0;
    for (auto& [id, divisor] : splits) pieces.split(id, divisor);
  }

  // The parts of each value are the unsplit pieces below it, numbered densely.
  std::vector<std::size_t> number(pieces.size(), pieces.size());
  std::size_t next = 0;
  std::vector<std::vector<std::size_t>> parts(values.size());
  std::vector<std::size_t> stack, seen(pieces.size(), values.size());
  for (std::size_t v = 0; v < values.size(); ++v) {
    stack.assign(1, top[v]);
    while (!stack.empty()) {
      std::size_t id = stack.back();
      stack.pop_back();
      if (seen[id] == v) continue;  // a piece reached twice, as p^2 splits into p and p
      seen[id] = v;
      if (!pieces[id].parts.empty()) {
        stack.insert(stack.end(), pieces[id].parts.begin(), pieces[id].parts.end());
        continue;
      }
      if (number[id] == pieces.size()) number[id] = next++;
      parts[v].push_back(number[id]);
    }
    std::sort(parts[v].begin(), parts[v].end());
    parts[v].erase(std::unique(parts[v].begin(), parts[v].end()), parts[v].end());
  }
  return parts;
}

}  // namespace qvk::audit
