// SPDX-License-Identifier: BSD-2-Clause
#include "audit/audit.h"

#include <malloc.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <functional>
#include <string_view>

#include "audit/coprime_parts.h"
#include "audit/keyed_hash.h"
#include "audit/parts.h"
#include "keylib/key_file.h"

namespace qvk::audit {
namespace {

void set_from(Mpz& to, const BIGNUM* from) {
  thread_local std::vector<unsigned char> bytes;
  bytes.resize(static_cast<std::size_t>(BN_num_bytes(from)));
  int size = BN_bn2lebinpad(from, bytes.data(), static_cast<int>(bytes.size()));
  mpz_import(to.get(), static_cast<std::size_t>(size), -1, 1, 0, 0, bytes.data());
}

// Groups of indexes whose numbers are equal, each group in the order of the indexes. The hash is
// keyed per run and ties are ordered by the numbers themselves, so that no set of moduli made to
// collide costs more than a sort.
std::vector<std::vector<std::size_t>> equal_groups(const std::vector<std::size_t>& indexes,
                                                   const std::function<const Mpz&(std::size_t)>& number) {
  std::vector<std::pair<std::uint64_t, std::size_t>> hashed;
  hashed.reserve(indexes.size());
  for (std::size_t i : indexes) hashed.emplace_back(keyed_hash(number(i)), i);
  std::sort(hashed.begin(), hashed.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    int order = mpz_cmp(number(a.second).get(), number(b.second).get());
    return order != 0 ? order < 0 : a.second < b.second;
  });
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t at = 0; at < hashed.size(); ++at) {
    if (at == 0 || hashed[at].first != hashed[at - 1].first ||
        mpz_cmp(number(hashed[at].second).get(), number(hashed[at - 1].second).get()) != 0)
      groups.emplace_back();
    groups.back().push_back(hashed[at].second);
  }
  std::sort(groups.begin(), groups.end());
  return groups;
}

struct Partners {
  std::vector<std::size_t> named;  // the first partners_named places, ascending
  std::size_t count = 0;           // every place of every partner
};

// For each flagged modulus (an index of places), the places of the moduli that share a part of
// it. The count is the union of its parts' places by inclusion and exclusion over the sets of
// its parts that other moduli hold together, made in one pass; a modulus of more parts than that
// is worth (no modulus of two primes has) is counted by a merge of its parts' moduli.
std::vector<Partners> partners(const std::vector<std::vector<std::size_t>>& places,
                               const std::vector<std::size_t>& flagged,
                               const std::vector<std::vector<std::size_t>>& parts_of) {
  constexpr std::size_t most_parts_counted = 8;
  std::size_t part_count = 0;
  for (const auto& parts : parts_of)
    for (std::size_t a : parts) part_count = std::max(part_count, a + 1);
  std::vector<std::vector<std::size_t>> moduli_of(part_count), places_of(part_count);
  bool merge_all = false;
  for (std::size_t f = 0; f < flagged.size(); ++f) {
    merge_all = merge_all || parts_of[f].size() > most_parts_counted;
    for (std::size_t a : parts_of[f]) {
      moduli_of[a].push_back(flagged[f]);
      places_of[a].insert(places_of[a].end(), places[flagged[f]].begin(), places[flagged[f]].end());
    }
  }
  for (auto& list : places_of) std::sort(list.begin(), list.end());
  // The places of the moduli that hold every part of a set of two or more.
  std::unordered_map<std::string, std::size_t> together;
  auto set_key = [](const std::vector<std::size_t>& parts, unsigned mask) {
    std::string key;
    for (std::size_t k = 0; k < parts.size(); ++k)
      if (mask >> k & 1) key.append(reinterpret_cast<const char*>(&parts[k]), sizeof parts[k]);
    return key;
  };
  if (!merge_all)
    for (std::size_t f = 0; f < flagged.size(); ++f)
      for (unsigned mask = 1; mask < 1u << parts_of[f].size(); ++mask)
        if (std::popcount(mask) >= 2) together[set_key(parts_of[f], mask)] += places[flagged[f]].size();

  std::vector<Partners> found(flagged.size());
  std::vector<std::size_t> stamp(places.size(), flagged.size());
  for (std::size_t f = 0; f < flagged.size(); ++f) {
    const std::vector<std::size_t>& parts = parts_of[f];
    const std::size_t d = flagged[f], own = places[d].size();
    Partners& p = found[f];
    if (!merge_all) {
      long long count = 0;
      for (unsigned mask = 1; mask < 1u << parts.size(); ++mask) {
        long long weight = std::popcount(mask) == 1 ? static_cast<long long>(places_of[parts[std::countr_zero(mask)]].size())
                                                    : static_cast<long long>(together[set_key(parts, mask)]);
        count += std::popcount(mask) % 2 == 1 ? weight : -weight;
      }
      p.count = static_cast<std::size_t>(count) - own;
    } else {
      for (std::size_t a : parts)
        for (std::size_t e : moduli_of[a])
          if (stamp[e] != f && e != d) {
            stamp[e] = f;
            p.count += places[e].size();
          }
    }
    // The first places of the union, own places and repeats passed over.
    std::vector<std::size_t> at(parts.size(), 0);
    std::size_t last = SIZE_MAX;
    while (p.named.size() < partners_named) {
      std::size_t least = SIZE_MAX, from = parts.size();
      for (std::size_t k = 0; k < parts.size(); ++k) {
        const auto& list = places_of[parts[k]];
        while (at[k] < list.size() && (list[at[k]] == last || std::binary_search(places[d].begin(), places[d].end(), list[at[k]])))
          ++at[k];
        if (at[k] < list.size() && list[at[k]] < least) least = list[at[k]], from = k;
      }
      if (from == parts.size()) break;
      p.named.push_back(least);
      last = least;
      ++at[from];
    }
  }
  return found;
}

// The checks of one distinct modulus that need no other key.
struct ModulusMarks {
  bool close = false, prime = false, roca = false, sparse = false;
  std::optional<std::pair<std::size_t, unsigned>> blocked;  // the blocklist, the list's number
};

ModulusMarks modulus_marks(const Mpz& n, const std::vector<Blocklist>& blocklists) {
  ModulusMarks m;
  m.close = fermat_factors(n);
  m.roca = roca_mark(n);
  m.sparse = sparse_bits(n);
  if (!blocklists.empty()) {
    BlockHash hash = block_hash(n);
    for (std::size_t b = 0; b < blocklists.size() && !m.blocked; ++b)
      if (std::optional<unsigned> list = blocklists[b].find(hash)) m.blocked.emplace(b, *list);
  }
  return m;
}

// Marks each modulus whose gcd holds primes of a list (seen: the list's primes that some modulus
// holds) and takes them out of its gcd, as they are shared with the list, not with a key. With
// keep_shared, a part of the list that several moduli hold alike stays: those share it.
void strip_listed(std::vector<Mpz>& gcds, const Mpz& seen, const std::function<void(std::size_t)>& mark, bool keep_shared) {
  if (mpz_cmp_ui(seen.get(), 1) <= 0) return;
  std::vector<std::size_t> holders;
  std::vector<Mpz> parts(gcds.size());
  for (std::size_t t = 0; t < gcds.size(); ++t)
    if (mpz_cmp_ui(gcds[t].get(), 1) > 0) {
      mpz_gcd(parts[t].get(), gcds[t].get(), seen.get());
      if (mpz_cmp_ui(parts[t].get(), 1) > 0) {
        mark(t);
        holders.push_back(t);
      }
    }
  std::vector<std::vector<std::size_t>> alike;
  if (keep_shared) alike = equal_groups(holders, [&](std::size_t t) -> const Mpz& { return parts[t]; });
  else
    for (std::size_t t : holders) alike.push_back({t});
  Mpz part;
  for (const auto& group : alike) {
    if (group.size() > 1) continue;
    std::size_t t = group.front();
    part = parts[t];
    while (mpz_cmp_ui(part.get(), 1) > 0) {
      mpz_divexact(gcds[t].get(), gcds[t].get(), part.get());
      mpz_gcd(part.get(), gcds[t].get(), seen.get());
    }
  }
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

namespace {

void add_line(KeySet& set, std::size_t file, const KeyLine& line) {
  set.add(file, line.number, line.e, line.n, line.comment, line.host);
}

}  // namespace

NoKey add_key_file(KeySet& set, std::size_t file, int fd) {
  return read_key_file(fd, {.identity = [&](const RsaKey& key, const char* comment,
                                            const IdentityLock*) { set.add(file, 0, key.e.get(), key.n.get(), comment); },
                            .line = [&](const KeyLine& line) { add_line(set, file, line); }});
}

NoKey add_key_lines(KeySet& set, std::size_t file, int fd) {
  return read_key_stream(fd, {.line = [&](const KeyLine& line) { add_line(set, file, line); }});
}

bool KeyFindings::weak() const {
  return std::any_of(findings.begin(), findings.end(), [](const Finding& f) { return check_of(f.kind).weak; });
}

std::vector<KeyFindings> audit_keys(const KeySet& set, unsigned jobs, const TreeProgress& progress,
                                    const KnownLists& lists, std::size_t memory_bound, std::size_t* parts_used) {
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
  for (const Mpz& known : lists.known_primes) moduli.push_back(&known);
  std::vector<char> small(places.size()), known(places.size());
  for (std::size_t d = 0; d < places.size(); ++d)
    if (mpz_cmp_ui(keys[places[d].front()].n.get(), 1) <= 0) small[d] = has_small_factor(keys[places[d].front()].n);

  // The numbers of the top of the trees come and go on many threads: from mmap, each goes back
  // to the system when freed, where one thread's freed heap could not serve another's. (Below
  // a few MiB, the system calls and page faults would cost more than they save.)
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  TaskPool pool(jobs);
  // The checks of one key in the time the top of the trees leaves cores idle.
  std::vector<ModulusMarks> marks(places.size());
  std::vector<char> small_d(keys.size());
  // Declared after what its tasks write: should the trees throw (too little memory), the group
  // waits for them before that is freed.
  TaskGroup side(pool);
  // A task of these takes some 12 ms: a task of the trees that comes waits no longer than that.
  constexpr std::size_t per_task = 128;
  for (std::size_t from = 0; from < places.size(); from += per_task)
    side.submit(side_priority, [&, from] {
      std::size_t end = std::min(from + per_task, places.size());
      auto n = [&](std::size_t d) -> const Mpz& { return keys[places[d].front()].n; };
      for (std::size_t d = from; d < end; ++d) marks[d] = modulus_marks(n(d), lists.blocklists);
      // The prime test, nearly all of these checks' time, two at once.
      std::size_t d = from;
      for (; d + 1 < end; d += 2) {
        auto [first, second] = primes_or_prime_powers(n(d), n(d + 1));
        marks[d].prime = first;
        marks[d + 1].prime = second;
      }
      if (d < end) marks[d].prime = prime_or_prime_power(n(d));
    });
  for (std::size_t from = 0; from < keys.size(); from += per_task)
    side.submit(side_priority, [&, from] {
      for (std::size_t i = from; i < std::min(from + per_task, keys.size()); ++i)
        small_d[i] = small_private_exponent(keys[i].e, keys[i].n);
    });
  std::vector<Mpz> gcds = bounded_batch_gcd(moduli, memory_bound, pool, progress, parts_used);
  moduli = {};
  // The last gcds are those of the lists' products: just the primes of the lists some modulus
  // holds, nearly always none, and far smaller than the products to divide by.
  std::vector<Mpz> seen(std::make_move_iterator(gcds.begin() + static_cast<std::ptrdiff_t>(in_trees.size())),
                        std::make_move_iterator(gcds.end()));
  gcds.resize(in_trees.size());
  strip_listed(gcds, seen.front(), [&](std::size_t t) { small[in_trees[t]] = true; }, false);
  for (std::size_t l = 1; l < seen.size(); ++l)
    strip_listed(gcds, seen[l], [&](std::size_t t) { known[in_trees[t]] = true; }, true);

  // Partners: two moduli share a prime exactly when their shared parts share a coprime part.
  // Each part's places are sorted once; a modulus's partners are then merged from its few parts.
  std::vector<std::size_t> flagged;  // distinct moduli
  std::vector<const Mpz*> shared_parts;
  std::vector<bool> all_shared(places.size());
  std::vector<char> whole;
  for (std::size_t t = 0; t < in_trees.size(); ++t)
    if (mpz_cmp_ui(gcds[t].get(), 1) > 0) {
      flagged.push_back(in_trees[t]);
      shared_parts.push_back(&gcds[t]);
      all_shared[in_trees[t]] = mpz_cmp(gcds[t].get(), keys[places[in_trees[t]].front()].n.get()) == 0;
      whole.push_back(all_shared[in_trees[t]]);
    }
  std::vector<std::vector<std::size_t>> parts_of = coprime_parts(shared_parts, pool, run_seed(), whole);
  shared_parts = {};
  gcds = {};
  std::vector<Partners> partners_of = partners(places, flagged, parts_of);
  std::vector<std::size_t> flag_of(places.size(), flagged.size());
  for (std::size_t f = 0; f < flagged.size(); ++f) flag_of[flagged[f]] = f;
  std::vector<std::size_t> distinct_of(keys.size(), places.size());
  for (std::size_t d = 0; d < places.size(); ++d)
    for (std::size_t i : places[d]) distinct_of[i] = d;
  side.wait();

  std::vector<KeyFindings> found;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::size_t d = distinct_of[i];
    if (d == places.size()) continue;  // the .pub of an identity file
    const Key& key = keys[i];
    const ModulusMarks& m = marks[d];
    KeyFindings f{i, {}};
    // In the order of the table; a small factor is the simpler way to factor it than others.
    for (const Check& check : checks()) switch (check.kind) {
        case Kind::shared_prime:
          if (flag_of[d] != flagged.size()) {
            Partners& p = partners_of[flag_of[d]];
            f.findings.push_back({Kind::shared_prime, p.named, p.count - p.named.size(), all_shared[d]});
          }
          break;
        case Kind::same_key:
          if (places[d].size() > 1) {
            Finding same{Kind::same_key, {}};
            for (std::size_t j : places[d]) {
              if (same.with.size() == partners_named) break;
              if (j != i) same.with.push_back(j);
            }
            same.more = places[d].size() - 1 - same.with.size();
            f.findings.push_back(std::move(same));
          }
          break;
        case Kind::close_primes:
          if (m.close && !small[d]) f.findings.push_back({Kind::close_primes, {}});
          break;
        case Kind::small_factor:
          if (small[d]) f.findings.push_back({Kind::small_factor, {}});
          break;
        case Kind::short_modulus:
          if (mpz_sizeinbase(key.n.get(), 2) < fewest_sound_bits || mpz_sgn(key.n.get()) == 0)
            f.findings.push_back({Kind::short_modulus, {}});
          break;
        case Kind::bad_exponent:
          // A bare modulus has no exponent to judge.
          if (ExponentFault fault = key.has_exponent ? exponent_fault(key.e, key.n) : ExponentFault::none;
              fault != ExponentFault::none)
            f.findings.push_back({Kind::bad_exponent, {}, 0, false, fault});
          break;
        case Kind::prime_modulus:
          if (m.prime && !small[d]) f.findings.push_back({Kind::prime_modulus, {}});
          break;
        case Kind::small_private_exponent:
          if (small_d[i]) f.findings.push_back({Kind::small_private_exponent, {}});
          break;
        case Kind::roca:
          if (m.roca) f.findings.push_back({Kind::roca, {}});
          break;
        case Kind::sparse_modulus:
          if (m.sparse && !small[d]) f.findings.push_back({Kind::sparse_modulus, {}});
          break;
        case Kind::known_prime:
          if (known[d]) f.findings.push_back({Kind::known_prime, {}});
          break;
        case Kind::blocklisted:
          if (m.blocked) {
            Finding blocked{Kind::blocklisted, {}};
            blocked.blocklist = m.blocked->first;
            blocked.list = m.blocked->second;
            f.findings.push_back(std::move(blocked));
          }
          break;
      }
    if (!f.findings.empty()) found.push_back(std::move(f));
  }
  return found;
}

}  // namespace qvk::audit
