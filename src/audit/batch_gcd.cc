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
  // The product's room, twice what stays, would be held as long as y is.
  mpz_realloc2(y.get(), std::max<mp_bitcnt_t>(mpz_sizeinbase(y.get(), 2), 1));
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

std::vector<Mpz> batch_gcd(const std::vector<const Mpz*>& moduli, TaskPool& pool, const TreeProgress& progress,
                           const Mpz* outside) {
  std::size_t jobs = pool.threads();
  std::size_t n = moduli.size();
  if (n < 2) {
    std::vector<Mpz> gcds(n, Mpz(1));
    if (n == 1 && outside != nullptr) mpz_gcd(gcds[0].get(), outside->get(), moduli[0]->get());
    return gcds;
  }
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

  std::mutex progress_mutex;
  std::size_t done = 0, total = 2 * parts + 1;
  auto step = [&] {
    if (!progress) return;
    std::lock_guard lock(progress_mutex);
    progress(++done, total);
  };
  // Every task below is of this group, and the function returns only once all have ended: each
  // reads the levels and the counters held here.
  TaskGroup tasks(pool);

  // Each part's product, then the levels above up to the two halves: the root itself is never
  // needed, the cofactor of each half being the other half modulo it.
  std::vector<Level> top(1, Level(parts));
  pool.for_each(parts, product_priority, [&](std::size_t part) {
    top[0][part] = product_of(leaves_of(part));
    step();
  });
  // The levels are made before the descent starts, each of the top few as tasks that leave
  // cores free: the quarters' products start the tasks below while the halves are made.
  std::size_t levels = 1;
  for (std::size_t size = parts; size > 2; size = (size + 1) / 2) ++levels;
  top.reserve(levels);
  // The quarters below the halves get no cofactor of their own: its product and second
  // division would be the longest steps of the descent, one after the other. Each node g below
  // a quarter Q of the half H takes ((y_H mod Q) mod g) * ((H / g) mod g) mod g instead, the
  // second factor made beside the descent (from g's sibling and the other quarter of H) while
  // the halves are made and y_H mod Q is on the way. (Parts are a power of two: every node of
  // the top has two children.)
  const bool skip_quarters = levels >= 3;
  const std::size_t quarters = levels - 2, below_quarters = levels - 3;
  Level rest_of_half;
  std::latch rest_made(skip_quarters ? static_cast<std::ptrdiff_t>(parts >> below_quarters) : 0);
  auto make_rest_of_half = [&] {
    const Level* below = &top[below_quarters];
    const Level* quarter = &top[quarters];  // the levels stay where they are: room was reserved
    rest_of_half.resize(below->size());
    // Above every task of the descent, so that each is taken before any that waits for it;
    // below the halves' products.
    for (std::size_t g = 0; g < rest_of_half.size(); ++g)
      tasks.submit(product_priority - 1, [&, below, quarter, g] {
        const Level& nodes = *below;
        Mpz a, b;
        mpz_tdiv_r(a.get(), nodes[g ^ 1].get(), nodes[g].get());
        mpz_tdiv_r(b.get(), (*quarter)[(g / 2) ^ 1].get(), nodes[g].get());
        mpz_mul(a.get(), a.get(), b.get());
        mpz_tdiv_r(rest_of_half[g].get(), a.get(), nodes[g].get());
        rest_made.count_down();
      });
  };
  while (top.back().size() > 2) {
    Level above((top.back().size() + 1) / 2);
    pool.for_each(above.size(), product_priority, [&](std::size_t i) { product_above(above, top.back(), i); });
    top.push_back(std::move(above));
    if (skip_quarters && top.size() - 1 == quarters) make_rest_of_half();
  }
  step();

  std::vector<Mpz> gcds(n);
  // Each part's own tree, rebuilt, descended from its cofactor: one gcd per leaf.
  auto descend_part = [&](std::size_t part, Mpz part_y) {
    std::vector<Level> levels = product_tree(leaves_of(part));
    Level y = descend_tree(levels, std::move(part_y));
    // Only a gcd above 1 is kept: the others, nearly all, hold no memory.
    Mpz g;
    for (std::size_t k = 0; k < y.size(); ++k) {
      mpz_gcd(g.get(), y[k].get(), moduli[first(part) + k]->get());
      y[k].release();
      if (mpz_cmp_ui(g.get(), 1) != 0) gcds[first(part) + k] = std::move(g);
      else mpz_set_ui(gcds[first(part) + k].get(), 1);
    }
    step();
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
    if (skip_quarters && level == quarters) {
      // The half's cofactor modulo the quarter, for both children: no product, no second
      // division on the way.
      auto reduced = std::make_shared<Mpz>();
      rest_made.wait();  // the working space of both at once would be the peak of the audit
      mpz_tdiv_r(reduced->get(), parent_y->get(), nodes[i].get());
      parent_y.reset();
      // Once the rest of the half is made, this quarter is read by no task but this one; the
      // other quarter of the half may still be on its way.
      nodes[i].release();
      for (std::size_t child = 2 * i; child < 2 * i + 2; ++child)
        tasks.submit(top_priority + static_cast<int>(level - 1),
                    [&, level, child, reduced] { descend_node(level - 1, child, reduced); });
      return;
    }
    auto y = std::make_shared<Mpz>();
    const Mpz* sibling = (i ^ 1) < nodes.size() ? &nodes[i ^ 1] : nullptr;
    if (skip_quarters && level == below_quarters) {
      mpz_tdiv_r(y->get(), parent_y->get(), nodes[i].get());
      rest_made.wait();
      mpz_mul(y->get(), y->get(), rest_of_half[i].get());
      rest_of_half[i].release();
      mpz_tdiv_r(y->get(), y->get(), nodes[i].get());
      mpz_realloc2(y->get(), std::max<mp_bitcnt_t>(mpz_sizeinbase(y->get(), 2), 1));
    } else if (parent_y) {
      cofactor(*y, *parent_y, nodes[i], sibling);
    } else if (outside != nullptr) {
      cofactor(*y, *outside, nodes[i], &nodes[i ^ 1]);  // a half below the root, in a larger set
    } else {
      mpz_tdiv_r(y->get(), nodes[i ^ 1].get(), nodes[i].get());  // a half below the root
    }
    parent_y.reset();
    if (--*pending_pairs[first_pair[level] + i / 2] == 0) {
      nodes[i & ~std::size_t{1}].release();
      if (sibling != nullptr) nodes[i | 1].release();
    }
    if (level == 0) {
      tasks.submit(part_priority, [&, i, y]() mutable {
        Mpz part_y = std::move(*y);
        y.reset();
        descend_part(i, std::move(part_y));
      });
      return;
    }
    for (std::size_t child = 2 * i; child < std::min(2 * i + 2, top[level - 1].size()); ++child)
      tasks.submit(top_priority + static_cast<int>(level - 1),
                  [&, level, child, y] { descend_node(level - 1, child, y); });
  };
  if (top.back().size() == 1) {
    tasks.submit(part_priority, [&] { descend_part(0, outside != nullptr ? *outside : Mpz(1)); });
  } else {
    std::size_t level = top.size() - 1;
    for (std::size_t i = 0; i < 2; ++i)
      tasks.submit(top_priority + static_cast<int>(level), [&, level, i] { descend_node(level, i, nullptr); });
  }
  tasks.wait();
  return gcds;
}

}  // namespace qvk::audit
