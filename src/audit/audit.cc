// SPDX-License-Identifier: BSD-2-Clause
#include "audit/audit.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>

#include "keylib/authfile.h"
#include "keylib/hostfile.h"
#include "platform/xmalloc.h"

namespace qvk::audit {
namespace {

void set_from(Mpz& to, const BIGNUM* from) {
  thread_local std::vector<unsigned char> bytes;
  bytes.resize(static_cast<std::size_t>(BN_num_bytes(from)));
  int size = BN_bn2lebinpad(from, bytes.data(), static_cast<int>(bytes.size()));
  mpz_import(to.get(), static_cast<std::size_t>(size), -1, 1, 0, 0, bytes.data());
}

std::uint64_t hash_of(const Mpz& n) {
  const mp_limb_t* limbs = mpz_limbs_read(n.get());
  auto size = static_cast<std::size_t>(mpz_size(n.get()));
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(limbs), size * sizeof *limbs));
}

// Groups of indexes whose numbers are equal, each group in the order of the indexes.
std::vector<std::vector<std::size_t>> equal_groups(const std::vector<std::size_t>& indexes,
                                                   const std::function<const Mpz&(std::size_t)>& number) {
  std::vector<std::pair<std::uint64_t, std::size_t>> hashed;
  hashed.reserve(indexes.size());
  for (std::size_t i : indexes) hashed.emplace_back(hash_of(number(i)), i);
  std::sort(hashed.begin(), hashed.end());
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t at = 0; at < hashed.size();) {
    std::size_t end = at;
    while (end < hashed.size() && hashed[end].first == hashed[at].first) ++end;
    // Within one hash, the rare collision is told apart by comparing.
    std::size_t first_group = groups.size();
    for (std::size_t k = at; k < end; ++k) {
      std::size_t i = hashed[k].second;
      std::size_t g = first_group;
      while (g < groups.size() && mpz_cmp(number(groups[g].front()).get(), number(i).get()) != 0) ++g;
      if (g == groups.size()) groups.emplace_back();
      groups[g].push_back(i);
    }
    at = end;
  }
  for (auto& group : groups) std::sort(group.begin(), group.end());
  std::sort(groups.begin(), groups.end());
  return groups;
}

bool is_pub_beside(const std::string& pub, const std::string& identity) {
  return pub.size() == identity.size() + 4 && pub.starts_with(identity) && pub.ends_with(".pub");
}

}  // namespace

std::size_t KeySet::add_file(std::string name) {
  files.push_back(std::move(name));
  return files.size() - 1;
}

void KeySet::add(std::size_t file, int line, const BIGNUM* e, const BIGNUM* n, const char* comment,
                 const char* host) {
  Key& key = keys.emplace_back();
  set_from(key.n, n);
  set_from(key.e, e);
  key.file = file;
  key.line = line;
  if (comment != nullptr) key.comment = comment;
  if (host != nullptr) key.host = host;
}

bool add_key_lines(KeySet& set, std::size_t file, std::FILE* stream) {
  return for_each_key_line_fields(
      stream, [&](const KeyLine& line) { set.add(file, line.number, line.e, line.n, line.comment, line.host); });
}

bool add_identity(KeySet& set, std::size_t file, int fd) {
  RsaKey key;
  char* comment = nullptr;
  if (!identity_load_public_open(fd, key, &comment)) return false;
  XText owned(comment);
  set.add(file, 0, key.e.get(), key.n.get(), comment != nullptr ? comment : "");
  return true;
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::shared_prime: return "shared-prime";
    case Kind::same_key: return "same-key";
    case Kind::close_primes: return "close-primes";
    case Kind::small_factor: return "small-factor";
    case Kind::short_modulus: return "short";
    case Kind::bad_exponent: return "bad-exponent";
  }
  return "";
}

bool KeyFindings::weak() const {
  return std::any_of(findings.begin(), findings.end(), [](const Finding& f) { return f.kind != Kind::same_key; });
}

std::vector<KeyFindings> audit_keys(const KeySet& set, unsigned jobs, const TreeProgress& progress) {
  const std::vector<Key>& keys = set.keys;
  std::vector<std::size_t> all(keys.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  // The places of each modulus: each distinct modulus enters the trees once. A key of the
  // file X.pub beside the identity file X with its modulus is that very key, left out.
  std::vector<std::vector<std::size_t>> places = equal_groups(all, [&](std::size_t i) -> const Mpz& { return keys[i].n; });
  for (auto& group : places) {
    std::vector<const std::string*> identities;
    for (std::size_t i : group)
      if (keys[i].line == 0) identities.push_back(&set.files[keys[i].file]);
    std::erase_if(group, [&](std::size_t i) {
      return keys[i].line != 0 && std::any_of(identities.begin(), identities.end(), [&](const std::string* identity) {
               return is_pub_beside(set.files[keys[i].file], *identity);
             });
    });
  }

  // The trees take moduli above 1 only: 0 would make every product 0. The product of the small
  // primes goes in with them, so that each gcd holds a modulus's small factors too.
  std::vector<std::size_t> in_trees;
  std::vector<const Mpz*> moduli;
  for (std::size_t d = 0; d < places.size(); ++d)
    if (mpz_cmp_ui(keys[places[d].front()].n.get(), 1) > 0) {
      in_trees.push_back(d);
      moduli.push_back(&keys[places[d].front()].n);
    }
  moduli.push_back(&small_primes_product());
  std::vector<char> small(places.size()), close(places.size());
  for (std::size_t d = 0; d < places.size(); ++d)
    if (mpz_cmp_ui(keys[places[d].front()].n.get(), 1) <= 0) small[d] = has_small_factor(keys[places[d].front()].n);

  // The numbers of the top of the trees come and go on many threads: from mmap, each goes back
  // to the system when freed, where one thread's freed heap could not serve another's. (Below
  // a few MiB, the system calls and page faults would cost more than they save.)
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  TaskPool pool(jobs);
  // Fermat's method in the time the top of the trees leaves cores idle.
  constexpr std::size_t per_task = 512;
  for (std::size_t from = 0; from < places.size(); from += per_task)
    pool.submit(side_priority, [&, from] {
      for (std::size_t d = from; d < std::min(from + per_task, places.size()); ++d)
        close[d] = fermat_factors(keys[places[d].front()].n);
    });
  std::vector<Mpz> gcds = batch_gcd(moduli, pool, progress);
  moduli = {};
  gcds.pop_back();
  Mpz small_part;
  for (std::size_t t = 0; t < in_trees.size(); ++t)
    if (mpz_cmp_ui(gcds[t].get(), 1) > 0) {
      mpz_gcd(small_part.get(), gcds[t].get(), small_primes_product().get());
      if (mpz_cmp_ui(small_part.get(), 1) > 0) {
        small[in_trees[t]] = true;
        // Its small primes are shared with no key: what the keys share stays.
        while (mpz_cmp_ui(small_part.get(), 1) > 0) {
          mpz_divexact(gcds[t].get(), gcds[t].get(), small_part.get());
          mpz_gcd(small_part.get(), gcds[t].get(), small_primes_product().get());
        }
      }
    }

  // Partners: two moduli share a prime exactly when their gcds with the rest do. Flagged
  // moduli with equal gcds are one group; the groups are then compared pairwise.
  std::vector<std::size_t> flagged;
  for (std::size_t t = 0; t < in_trees.size(); ++t)
    if (mpz_cmp_ui(gcds[t].get(), 1) > 0) flagged.push_back(t);
  std::vector<std::vector<std::size_t>> by_gcd = equal_groups(flagged, [&](std::size_t t) -> const Mpz& { return gcds[t]; });
  std::vector<std::vector<std::size_t>> linked(by_gcd.size());
  pool.for_each(by_gcd.size(), side_priority, [&](std::size_t a) {
    Mpz g;
    for (std::size_t b = 0; b < by_gcd.size(); ++b) {
      if (b == a) continue;
      mpz_gcd(g.get(), gcds[by_gcd[a].front()].get(), gcds[by_gcd[b].front()].get());
      if (mpz_cmp_ui(g.get(), 1) > 0) linked[a].push_back(b);
    }
  });
  std::vector<std::size_t> distinct_of(keys.size(), places.size());
  for (std::size_t d = 0; d < places.size(); ++d)
    for (std::size_t i : places[d]) distinct_of[i] = d;
  // Each group's partners once, however many keys it holds: their number and the first of
  // them, enough that each member still has partners_named once its own places are taken out.
  struct Partners {
    std::size_t count = 0;
    std::vector<std::size_t> first;
  };
  std::vector<Partners> group_partners(by_gcd.size());
  std::vector<std::size_t> group_of(places.size(), by_gcd.size());
  for (std::size_t a = 0; a < by_gcd.size(); ++a) {
    std::size_t most_own = 0;
    for (std::size_t t : by_gcd[a]) {
      group_of[in_trees[t]] = a;
      most_own = std::max(most_own, places[in_trees[t]].size());
    }
    std::vector<std::size_t> all_keys;
    auto add_group = [&](std::size_t g) {
      for (std::size_t t : by_gcd[g]) all_keys.insert(all_keys.end(), places[in_trees[t]].begin(), places[in_trees[t]].end());
    };
    add_group(a);
    for (std::size_t b : linked[a]) add_group(b);
    Partners& p = group_partners[a];
    p.count = all_keys.size();
    std::size_t kept = std::min(all_keys.size(), partners_named + most_own);
    std::partial_sort(all_keys.begin(), all_keys.begin() + static_cast<std::ptrdiff_t>(kept), all_keys.end());
    all_keys.resize(kept);
    p.first = std::move(all_keys);
  }
  linked = {};
  std::vector<bool> all_shared(places.size());
  for (std::size_t t : flagged)
    all_shared[in_trees[t]] = mpz_cmp(gcds[t].get(), keys[places[in_trees[t]].front()].n.get()) == 0;
  gcds = {};
  pool.wait();

  std::vector<KeyFindings> found;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::size_t d = distinct_of[i];
    if (d == places.size()) continue;  // the .pub of an identity file
    const Key& key = keys[i];
    KeyFindings f{i, {}};
    if (group_of[d] != by_gcd.size()) {
      const Partners& p = group_partners[group_of[d]];
      Finding shared{Kind::shared_prime, {}, 0, all_shared[d]};
      for (std::size_t j : p.first)
        if (distinct_of[j] != d && shared.with.size() < partners_named) shared.with.push_back(j);
      shared.more = p.count - places[d].size() - shared.with.size();
      f.findings.push_back(std::move(shared));
    }
    if (places[d].size() > 1) {
      Finding same{Kind::same_key, {}};
      for (std::size_t j : places[d]) {
        if (same.with.size() == partners_named) break;
        if (j != i) same.with.push_back(j);
      }
      same.more = places[d].size() - 1 - same.with.size();
      f.findings.push_back(std::move(same));
    }
    // A small factor is the simpler way to factor it.
    if (close[d] && !small[d]) f.findings.push_back({Kind::close_primes, {}});
    if (small[d]) f.findings.push_back({Kind::small_factor, {}});
    if (mpz_sizeinbase(key.n.get(), 2) < fewest_sound_bits || mpz_sgn(key.n.get()) == 0)
      f.findings.push_back({Kind::short_modulus, {}});
    if (ExponentFault fault = exponent_fault(key.e, key.n); fault != ExponentFault::none)
      f.findings.push_back({Kind::bad_exponent, {}, 0, false, fault});
    if (!f.findings.empty()) found.push_back(std::move(f));
  }
  return found;
}

}  // namespace qvk::audit
