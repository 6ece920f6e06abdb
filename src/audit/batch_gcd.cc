// SPDX-License-Identifier: BSD-2-Clause
#include "audit/batch_gcd.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace qvk::audit {
namespace {

using Level = std::vector<Mpz>;

// Products of neighbours; an odd last node goes up alone.
Level level_above(Level& below, unsigned jobs) {
  Level above((below.size() + 1) / 2);
  parallel_for(above.size(), jobs, [&](std::size_t i) {
    if (2 * i + 1 < below.size()) mpz_mul(above[i].get(), below[2 * i].get(), below[2 * i + 1].get());
    else mpz_set(above[i].get(), below[2 * i].get());
  });
  return above;
}

// The cofactors of a level from those of the level above: with v = c * s,
// (P / c) mod c = ((y_v mod c) * (s mod c)) mod c, on numbers no larger than v.
Level descend(const Level& above_y, const Level& nodes, unsigned jobs) {
  Level y(nodes.size());
  parallel_for(nodes.size(), jobs, [&](std::size_t i) {
    const Mpz& c = nodes[i];
    const Mpz& from = above_y[i / 2];
    std::size_t sibling = i ^ 1;
    if (sibling >= nodes.size()) {
      mpz_set(y[i].get(), from.get());  // its parent is itself
      return;
    }
    Mpz s;
    mpz_tdiv_r(y[i].get(), from.get(), c.get());
    mpz_tdiv_r(s.get(), nodes[sibling].get(), c.get());
    mpz_mul(y[i].get(), y[i].get(), s.get());
    mpz_tdiv_r(y[i].get(), y[i].get(), c.get());
  });
  return y;
}

// Every level of a tree from its leaves up, the root last.
std::vector<Level> product_tree(Level leaves, unsigned jobs) {
  std::vector<Level> levels;
  levels.push_back(std::move(leaves));
  while (levels.back().size() > 1) levels.push_back(level_above(levels.back(), jobs));
  return levels;
}

// The cofactors of the leaves from the root's, each level freed once passed.
Level descend_tree(std::vector<Level>& levels, Mpz root_y, unsigned jobs) {
  Level y;
  y.push_back(std::move(root_y));
  for (std::size_t k = levels.size() - 1; k-- > 0;) {
    levels.pop_back();
    y = descend(y, levels.back(), jobs);
  }
  return y;
}

// The product of some leaves, only one level held at a time.
Mpz product_of(Level leaves) {
  while (leaves.size() > 1) leaves = level_above(leaves, 1);
  return leaves.empty() ? Mpz(1) : std::move(leaves.front());
}

}  // namespace

void parallel_for(std::size_t count, unsigned jobs, const std::function<void(std::size_t)>& work) {
  std::size_t threads = std::min<std::size_t>(std::max(jobs, 1u), count);
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
  };
  std::vector<std::jthread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(run);
  run();
}

std::vector<Mpz> batch_gcd(const std::vector<Mpz>& moduli, unsigned jobs, const TreeProgress& progress) {
  jobs = std::max(jobs, 1u);
  std::size_t n = moduli.size();
  if (n < 2) return std::vector<Mpz>(n, Mpz(1));
  // The top of one tree has fewer nodes than cores, and one GMP operation runs on one core: the
  // set is cut into parts, a power of two of them, each a subtree that one thread builds and
  // descends alone. Above the parts, the nodes of a level run side by side.
  constexpr std::size_t fewest_in_part = 64;
  std::size_t parts = 1;
  while (parts < 2 * static_cast<std::size_t>(jobs) && parts * 2 * fewest_in_part <= n) parts *= 2;
  auto first = [&](std::size_t part) { return part * n / parts; };
  auto leaves_of = [&](std::size_t part) {
    return Level(moduli.begin() + static_cast<std::ptrdiff_t>(first(part)),
                 moduli.begin() + static_cast<std::ptrdiff_t>(first(part + 1)));
  };

  std::mutex told;
  std::size_t done = 0, total = 2 * parts + 1;
  auto step = [&] {
    if (!progress) return;
    std::lock_guard lock(told);
    progress(++done, total);
  };

  // Each part's product, then the tree above the parts and its descent to their cofactors.
  Level products(parts);
  parallel_for(parts, jobs, [&](std::size_t part) {
    products[part] = product_of(leaves_of(part));
    step();
  });
  std::vector<Level> top = product_tree(std::move(products), jobs);
  Level part_y = descend_tree(top, Mpz(1), jobs);
  top.clear();
  step();

  // Each part's own tree, rebuilt, descended from its cofactor: one gcd per leaf.
  std::vector<Mpz> gcds(n);
  parallel_for(parts, jobs, [&](std::size_t part) {
    std::vector<Level> levels = product_tree(leaves_of(part), 1);
    Level y = descend_tree(levels, std::move(part_y[part]), 1);
    for (std::size_t k = 0; k < y.size(); ++k)
      mpz_gcd(gcds[first(part) + k].get(), y[k].get(), moduli[first(part) + k].get());
    step();
  });
  return gcds;
}

}  // namespace qvk::audit
