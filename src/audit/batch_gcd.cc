// SPDX-License-Identifier: BSD-2-Clause
#include "audit/batch_gcd.h"

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <mutex>

namespace qvk::audit {
namespace {

using Level = std::vector<Mpz>;

constexpr int product_priority = 1000, top_priority = 100, part_priority = 10;

void product_above(Level& above, const Level& below, std::size_t i) {
  if (2 * i + 1 < below.size()) mpz_mul(above[i].get(), below[2 * i].get(), below[2 * i + 1].get());
  else mpz_set(above[i].get(), below[2 * i].get());
}

// Products of neighbours; an odd last node goes up alone.
Level level_above(const Level& below) {
  Level above((below.size() + 1) / 2);
  for (std::size_t i = 0; i < above.size(); ++i) product_above(above, below, i);
  return above;
}

// The cofactor of c from its parent's: with v = c * s, (P / c) mod c = ((y_v mod c) * (s mod c))
// mod c, on numbers no larger than v. Without a sibling, c is its parent.
void cofactor(Mpz& y, const Mpz& parent_y, const Mpz& c, const Mpz* sibling) {
  if (sibling == nullptr) {
    y = parent_y;
    return;
  }
  Mpz s;
  mpz_tdiv_r(y.get(), parent_y.get(), c.get());
  mpz_tdiv_r(s.get(), sibling->get(), c.get());
  mpz_mul(y.get(), y.get(), s.get());
  mpz_tdiv_r(y.get(), y.get(), c.get());
}

// Every level of a tree from its leaves up to its root.
std::vector<Level> product_tree(Level leaves) {
  std::vector<Level> levels;
  levels.push_back(std::move(leaves));
  while (levels.back().size() > 1) levels.push_back(level_above(levels.back()));
  return levels;
}

// The cofactors of the leaves from the root's, each level freed once passed.
Level descend_tree(std::vector<Level>& levels, Mpz root_y) {
  Level y;
  y.push_back(std::move(root_y));
  while (levels.size() > 1) {
    levels.pop_back();
    const Level& nodes = levels.back();
    Level below(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i)
      cofactor(below[i], y[i / 2], nodes[i], (i ^ 1) < nodes.size() ? &nodes[i ^ 1] : nullptr);
    y = std::move(below);
  }
  return y;
}

// The product of some leaves, only one level held at a time.
Mpz product_of(Level leaves) {
  while (leaves.size() > 1) leaves = level_above(leaves);
  return leaves.empty() ? Mpz(1) : std::move(leaves.front());
}

}  // namespace

std::vector<Mpz> batch_gcd(const std::vector<const Mpz*>& moduli, TaskPool& pool, const TreeProgress& progress) {
  std::size_t jobs = pool.threads();
  std::size_t n = moduli.size();
  if (n < 2) return std::vector<Mpz>(n, Mpz(1));
  // The top of one tree has fewer nodes than cores, and one GMP operation runs on one core: the
  // set is cut into parts, a power of two of them, each a subtree that one thread builds and
  // descends alone. Above the parts, each node's descent is a task of its own, the higher first,
  // so that a part starts as soon as its cofactor is known, while others are still on the way.
  constexpr std::size_t fewest_in_part = 64;
  std::size_t parts = 1;
  while (parts < 4 * jobs && parts * 2 * fewest_in_part <= n) parts *= 2;
  auto first = [&](std::size_t part) { return part * n / parts; };
  auto leaves_of = [&](std::size_t part) {
    Level leaves;
    leaves.reserve(first(part + 1) - first(part));
    for (std::size_t i = first(part); i < first(part + 1); ++i) leaves.push_back(*moduli[i]);
    return leaves;
  };

  std::mutex told;
  std::size_t done = 0, total = 2 * parts + 1;
  auto step = [&] {
    if (!progress) return;
    std::lock_guard lock(told);
    progress(++done, total);
  };

  // Each part's product, then the levels above up to the two halves: the root itself is never
  // needed, the cofactor of each half being the other half modulo it.
  std::vector<Level> top(1, Level(parts));
  pool.for_each(parts, product_priority, [&](std::size_t part) {
    top[0][part] = product_of(leaves_of(part));
    step();
  });
  while (top.back().size() > 2) {
    Level above((top.back().size() + 1) / 2);
    pool.for_each(above.size(), product_priority, [&](std::size_t i) { product_above(above, top.back(), i); });
    top.push_back(std::move(above));
  }
  step();

  std::vector<Mpz> gcds(n);
  std::latch parts_done(static_cast<std::ptrdiff_t>(parts));
  // Each part's own tree, rebuilt, descended from its cofactor: one gcd per leaf.
  auto descend_part = [&](std::size_t part, Mpz part_y) {
    std::vector<Level> levels = product_tree(leaves_of(part));
    Level y = descend_tree(levels, std::move(part_y));
    for (std::size_t k = 0; k < y.size(); ++k)
      mpz_gcd(gcds[first(part) + k].get(), y[k].get(), moduli[first(part) + k]->get());
    step();
    parts_done.count_down();
  };
  // The node at top[level][i] from its parent's cofactor; a pair of nodes is freed once both
  // have theirs.
  std::vector<std::unique_ptr<std::atomic<int>>> pending_pairs;
  for (const Level& level : top)
    for (std::size_t i = 0; i < level.size(); i += 2)
      pending_pairs.push_back(std::make_unique<std::atomic<int>>(i + 1 < level.size() ? 2 : 1));
  std::vector<std::size_t> first_pair(top.size() + 1, 0);
  for (std::size_t level = 0; level < top.size(); ++level)
    first_pair[level + 1] = first_pair[level] + (top[level].size() + 1) / 2;
  std::function<void(std::size_t, std::size_t, std::shared_ptr<const Mpz>)> descend_node;
  descend_node = [&](std::size_t level, std::size_t i, std::shared_ptr<const Mpz> parent_y) {
    Level& nodes = top[level];
    auto y = std::make_shared<Mpz>();
    const Mpz* sibling = (i ^ 1) < nodes.size() ? &nodes[i ^ 1] : nullptr;
    if (parent_y) cofactor(*y, *parent_y, nodes[i], sibling);
    else mpz_tdiv_r(y->get(), nodes[i ^ 1].get(), nodes[i].get());  // a half below the root
    parent_y.reset();
    if (--*pending_pairs[first_pair[level] + i / 2] == 0) {
      nodes[i & ~std::size_t{1}].release();
      if (sibling != nullptr) nodes[i | 1].release();
    }
    if (level == 0) {
      pool.submit(part_priority, [&, i, y]() mutable {
        Mpz part_y = std::move(*y);
        y.reset();
        descend_part(i, std::move(part_y));
      });
      return;
    }
    for (std::size_t child = 2 * i; child < std::min(2 * i + 2, top[level - 1].size()); ++child)
      pool.submit(top_priority + static_cast<int>(level - 1),
                  [&, level, child, y] { descend_node(level - 1, child, y); });
  };
  if (top.back().size() == 1) {
    pool.submit(part_priority, [&] { descend_part(0, Mpz(1)); });
  } else {
    std::size_t level = top.size() - 1;
    for (std::size_t i = 0; i < 2; ++i)
      pool.submit(top_priority + static_cast<int>(level), [&, level, i] { descend_node(level, i, nullptr); });
  }
  parts_done.wait();
  return gcds;
}

}  // namespace qvk::audit
