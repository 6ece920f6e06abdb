// SPDX-License-Identifier: BSD-2-Clause
// qv-keygen-cli audit through the program: planted weak keys among sound ones, in files and
// folders, as text and as JSON read back.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <tuple>

#include "weak_keys.h"
#include "audit/check_table.h"
#include "audit/made_keys.h"
#include "cli_fixture.h"

namespace qvk {
namespace {

// One folder of planted cases: every weak key found with its partners, nothing else reported.
TEST_F(WeakKeys, PlantedCasesAsTextAndJson) {
  const RsaKey& key = some_key(0);
  BignumPtr close = times(primes("close-primes.txt")[0].get(), primes("close-primes.txt")[1].get());
  BignumPtr small = modulus(12, 13);
  ASSERT_EQ(BN_mul_word(small.get(), 65521), 1);  // the largest prime below 2^16
  BignumPtr shorter = times(number(generated_prime(256)).get(), number(generated_prime(256)).get());
  BignumPtr beyond = modulus(18, 19);
  ASSERT_EQ(BN_add_word(beyond.get(), 2), 1);
  test::Bytes identity = test::identity_file(0, "", key, "the identity");

  const struct {
    const char* name;
    std::vector<std::pair<fs::path, std::string>> files;
    std::map<Place, Findings> expected;
  } cases[] = {
      {"sound keys", {{"keys/sound.pub", line(modulus(0, 1)) + line(modulus(2, 3), "65537")}}, {}},
      {"a pair",
       {{"keys/a.pub", line(modulus(4, 5))}, {"keys/b.pub", "# a comment line\n" + line(modulus(4, 6))}},
       {{"keys/a.pub:1", {{"shared-prime", {"keys/b.pub:2"}}}}, {"keys/b.pub:2", {{"shared-prime", {"keys/a.pub:1"}}}}}},
      {"a triangle: each gcd is the modulus",
       {{"keys/tri.pub", line(modulus(7, 8)) + line(modulus(8, 9)) + line(modulus(9, 7))}},
       {{"keys/tri.pub:1", {{"shared-prime", {"keys/tri.pub:2", "keys/tri.pub:3"}}}},
        {"keys/tri.pub:2", {{"shared-prime", {"keys/tri.pub:1", "keys/tri.pub:3"}}}},
        {"keys/tri.pub:3", {{"shared-prime", {"keys/tri.pub:1", "keys/tri.pub:2"}}}}}},
      {"the same key in two files, one below, after a host field",
       {{"keys/dup1.pub", line(modulus(10, 11))}, {"keys/sub/dup2", "router.example " + line(modulus(10, 11))}},
       {{"keys/dup1.pub:1", {{"same-key", {"keys/sub/dup2:1"}}}}, {"keys/sub/dup2:1", {{"same-key", {"keys/dup1.pub:1"}}}}}},
      {"an identity file with its .pub, and a copy of its key",
       {{"keys/id", std::string(identity.begin(), identity.end())},
        {"keys/id.pub", key_line(key, "the identity")},
        {"keys/copy.pub", key_line(key, "a copy")}},
       {{"keys/id", {{"same-key", {"keys/copy.pub:1"}}}}, {"keys/copy.pub:1", {{"same-key", {"keys/id"}}}}}},
      {"close primes", {{"keys/close.pub", line(close)}}, {{"keys/close.pub:1", {{"close-primes", {}}}}}},
      {"a small factor", {{"keys/small.pub", line(small)}}, {{"keys/small.pub:1", {{"small-factor", {}}}}}},
      {"a short key", {{"keys/short.pub", line(shorter)}}, {{"keys/short.pub:1", {{"short", {}}}}}},
      {"bad exponents",
       {{"keys/exp.pub", line(modulus(14, 15), "1") + line(modulus(16, 17), "4") +
                             line(modulus(18, 19), decimal(beyond.get()))}},
       {{"keys/exp.pub:1", {{"bad-exponent", {}}}},
        {"keys/exp.pub:2", {{"bad-exponent", {}}}},
        {"keys/exp.pub:3", {{"bad-exponent", {}}}}}},
      {"a file without a key", {{"keys/notes.txt", "no key here\n"}}, {}},
  };
  std::map<Place, Findings> expected;
  for (const auto& c : cases) {
    for (const auto& [file, text] : c.files) put(file, text);
    expected.insert(c.expected.begin(), c.expected.end());
  }

  test::ChildResult text = run({"audit", "keys"});
  EXPECT_EQ(text.status, 1) << text.err;
  EXPECT_EQ(text_findings(text.out), expected) << text.out;
  EXPECT_EQ(text.err, "qv-keygen-cli: audit: 18 keys read from 13 files, 11 weak keys; 1 without a key passed over\n");
  EXPECT_NE(text.out.find("keys/tri.pub:1: shared-prime: both"), std::string::npos) << text.out;

  std::map<Place, nlohmann::json> objects;
  test::ChildResult json = run({"audit", "--format", "json", "--hash", "sha256", "--jobs", "3", "keys"});
  EXPECT_EQ(json.status, 1) << json.err;
  EXPECT_EQ(json_findings(json.out, &objects), expected) << json.out;
  EXPECT_EQ(json.err, text.err);
  // The key's own fields, as fingerprint shows them; an identity file has no line.
  ASSERT_EQ(objects.count("keys/id"), 1u);
  EXPECT_EQ(objects["keys/id"]["sha256"], openssl_sha256_fingerprint(key.n.get(), key.e.get(), dir_ / ".sha"));
  EXPECT_EQ(objects["keys/id"]["comment"], "the identity");
  EXPECT_EQ(objects["keys/id"]["bits"], 1024);
  EXPECT_FALSE(objects["keys/id"].contains("md5"));
  EXPECT_EQ(objects["keys/short.pub:1"]["bits"], BN_num_bits(shorter.get()));
  // A key line's host apart from its comment; an identity file has neither line nor host.
  EXPECT_EQ(objects["keys/sub/dup2:1"]["host"], "router.example");
  EXPECT_EQ(objects["keys/sub/dup2:1"]["comment"], "k");
  EXPECT_TRUE(objects["keys/dup1.pub:1"]["host"].is_null()) << objects["keys/dup1.pub:1"];
  EXPECT_TRUE(objects["keys/id"]["line"].is_null());
  EXPECT_FALSE(objects["keys/id"].contains("host"));
  test::ChildResult md5 = run({"audit", "--format=json", "keys/copy.pub", "keys/id"});
  EXPECT_EQ(md5.status, 0) << md5.err;  // the same key is no weakness
  EXPECT_NE(md5.out.find("\"md5\":\"" + fingerprint(key) + "\""), std::string::npos) << md5.out;
}

// The weaknesses one key shows alone, on keys made with them, and the lists of what is known to
// be broken: the shipped list of known primes, one given with --known-primes, two blocklists
// (one with the names of its lists beside it), all written here as their formats say.
TEST_F(WeakKeys, KnownWeaknessesAndListsAsTextAndJson) {
  using audit::Mpz;
  audit::test::KeyMaker make;
  auto line_of = [](const Mpz& n, const Mpz& e) {
    char* en = mpz_get_str(nullptr, 10, e.get());
    char* nn = mpz_get_str(nullptr, 10, n.get());
    std::string text = std::to_string(mpz_sizeinbase(n.get(), 2)) + " " + en + " " + nn + " k\n";
    free(en);
    free(nn);
    return text;
  };
  auto times = audit::test::KeyMaker::times;
  const Mpz e65537(65537);
  Mpz p = make.prime(512), q = make.prime(512);
  // A key of the shipped list: its last product (of the primes of 4096-bit keys) as a modulus.
  Mpz shipped_product;
  {
    std::ifstream in(QVK_KNOWN_PRIMES_SOURCE);
    for (std::string text; std::getline(in, text);) {
      if (text.empty() || text.front() == '#') continue;
      ASSERT_EQ(mpz_set_str(shipped_product.get(), text.c_str(), 16), 0);
    }
    ASSERT_LT(mpz_sizeinbase(shipped_product.get(), 2), 8192u);
  }
  Mpz listed_a = make.prime(512), listed_b = make.prime(512);
  char* listed_hex = mpz_get_str(nullptr, 16, times(listed_a, listed_b).get());
  put("lists/primes.txt", "# two primes\n" + std::string(listed_hex) + "\n");
  free(listed_hex);
  auto [small_d_n, small_d_e] = make.small_d_key(1024, 200);
  Mpz small_factor = times(times(make.prime(512), make.prime(512)), Mpz(65537));
  Mpz blocked_named = make.modulus(), blocked_numbered = make.modulus();

  const struct {
    const char* file;
    std::string lines;
    std::map<Place, Findings> expected;
  } cases[] = {
      {"keys/sound.pub",
       line_of(make.modulus(), Mpz(35)) + line_of(make.modulus(), Mpz(37)) + line_of(make.modulus(), e65537) +
           line_of(make.modulus(), make.exponent(1000)),
       {}},
      {"keys/roca.pub", line_of(times(make.roca_prime(512, 71), make.roca_prime(512, 71)), e65537),
       {{"keys/roca.pub:1", {{"roca", {}}}}}},
      {"keys/wiener.pub", line_of(small_d_n, small_d_e), {{"keys/wiener.pub:1", {{"small-private-exponent", {}}}}}},
      {"keys/sparse.pub", line_of(times(make.sparse_prime(512), make.sparse_prime(512)), e65537),
       {{"keys/sparse.pub:1", {{"sparse-modulus", {}}}}}},
      {"keys/prime.pub", line_of(make.prime(1024), e65537) + line_of(times(p, p), e65537),
       {{"keys/prime.pub:1", {{"prime-modulus", {}}}}, {"keys/prime.pub:2", {{"prime-modulus", {}}, {"close-primes", {}}}}}},
      {"keys/small.pub", line_of(small_factor, e65537), {{"keys/small.pub:1", {{"small-factor", {}}}}}},
      {"keys/shipped.pub", line_of(shipped_product, e65537), {{"keys/shipped.pub:1", {{"known-prime", {}}}}}},
      // The second and third share the listed prime with each other, too.
      {"keys/listed.pub",
       line_of(times(listed_a, make.prime(512)), e65537) + line_of(times(listed_b, make.prime(512)), e65537) +
           line_of(times(listed_b, make.prime(512)), e65537),
       {{"keys/listed.pub:1", {{"known-prime", {}}}},
        {"keys/listed.pub:2", {{"known-prime", {}}, {"shared-prime", {"keys/listed.pub:3"}}}},
        {"keys/listed.pub:3", {{"known-prime", {}}, {"shared-prime", {"keys/listed.pub:2"}}}}}},
      {"keys/blocked.pub", line_of(blocked_named, e65537) + line_of(blocked_numbered, e65537),
       {{"keys/blocked.pub:1", {{"blocklisted", {}}}}, {"keys/blocked.pub:2", {{"blocklisted", {}}}}}},
  };
  std::map<Place, Findings> expected;
  for (const auto& c : cases) {
    put(c.file, c.lines);
    expected.insert(c.expected.begin(), c.expected.end());
  }

  // The blocklists: the first 15 bytes of SHA-256 (by the openssl program) of the modulus's
  // bytes, then the list's number, among random records, sorted.
  auto record_of = [&](const Mpz& n, unsigned char list) {
    std::string bytes((mpz_sizeinbase(n.get(), 2) + 7) / 8, '\0');
    mpz_export(bytes.data(), nullptr, 1, 1, 0, 0, n.get());
    write_file(dir_ / ".modulus", bytes);
    std::string hex = command_output("openssl dgst -sha256 -r '" + (dir_ / ".modulus").string() + "'");
    std::string record;
    for (std::size_t i = 0; i < 30; i += 2) record += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return record + static_cast<char>(list);
  };
  auto blocklist = [&](const fs::path& file, const std::string& record) {
    std::vector<std::string> records{record};
    gmp_randstate_t state;
    gmp_randinit_default(state);
    for (int k = 0; k < 3000; ++k) {
      std::string filler;
      for (int b = 0; b < 16; ++b) filler += static_cast<char>(gmp_urandomm_ui(state, 256));
      records.push_back(filler);
    }
    gmp_randclear(state);
    std::sort(records.begin(), records.end(), [](const std::string& a, const std::string& b) {
      return std::memcmp(a.data(), b.data(), 16) < 0;
    });
    std::string all;
    for (const std::string& r : records) all += r;
    put(file, all);
  };
  blocklist("lists/named/blocklist.dat", record_of(blocked_named, 7));
  put("lists/named/badkeysdata.json", R"({"blocklists": [{"id": 3, "name": "other"}, {"id": 7, "name": "debianssl"}]})");
  blocklist("lists/numbered/blocklist.dat", record_of(blocked_numbered, 3));

  const std::vector<std::string> lists{"--known-primes", "lists/primes.txt", "--blocklist", "lists/named/blocklist.dat",
                                       "--blocklist=lists/numbered/blocklist.dat"};
  std::vector<std::string> args{"audit"};
  args.insert(args.end(), lists.begin(), lists.end());
  args.push_back("keys");
  test::ChildResult text = run(args);
  EXPECT_EQ(text.status, 1) << text.err;
  EXPECT_EQ(text_findings(text.out), expected) << text.out;
  EXPECT_EQ(text.err, "qv-keygen-cli: audit: 16 keys read from 9 files, 12 weak keys\n");
  for (const char* said : {"keys/roca.pub:1: roca: its modulus carries the mark of primes made by Infineon's RSA library",
                           "keys/blocked.pub:1: blocklisted: the key is on the published list debianssl of compromised keys",
                           "keys/blocked.pub:2: blocklisted: the key is on the published list 3 of compromised keys"})
    EXPECT_NE(text.out.find(said), std::string::npos) << said << "\n" << text.out;

  args.insert(args.begin() + 1, "--format=json");
  std::map<Place, nlohmann::json> objects;
  test::ChildResult json = run(args);
  EXPECT_EQ(json.status, 1) << json.err;
  EXPECT_EQ(json_findings(json.out, &objects), expected) << json.out;
  EXPECT_EQ(objects["keys/blocked.pub:1"]["findings"][0]["list"], "debianssl");
  EXPECT_EQ(objects["keys/blocked.pub:2"]["findings"][0]["list"], 3);

  // A names file that gives no name for list 7: the number is shown, the audit never waits on
  // a FIFO, nor reads an endless device or an oversized file into memory.
  const fs::path names = dir_ / "lists/named/badkeysdata.json";
  const std::string spaces(16 * 1024 * 1024, ' ');
  const struct {
    const char* what;
    std::function<void()> make;
  } unnamed[] = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(names.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", names); }},
      {"past 16 MiB", [&] { write_file(names, R"({"blocklists": [{"id": 7, "name": "big"}]})" + spaces); }},
      {"cut short", [&] { write_file(names, R"({"blocklists": [{"id": 7, "name": "cut"})"); }},
      {"an id past 255", [&] { write_file(names, R"({"blocklists": [{"id": 263, "name": "wrapped"}]})"); }},
      {"an id of -249", [&] { write_file(names, R"({"blocklists": [{"id": -249, "name": "negative"}]})"); }},
  };
  for (const auto& c : unnamed) {
    fs::remove(names);
    c.make();
    test::ChildResult got = run({"audit", "--blocklist", "lists/named/blocklist.dat", "keys/blocked.pub"});
    EXPECT_EQ(got.status, 1) << c.what << ": " << got.err;
    EXPECT_EQ(got.out, "keys/blocked.pub:1: blocklisted: the key is on the published list 7 of compromised keys: its "
                       "private key is known\n")
        << c.what;
  }
  fs::remove(names);

  // Without the lists given, what only they know is not found; the shipped list still is.
  test::ChildResult bare = run({"audit", "keys/blocked.pub", "keys/shipped.pub", "keys/listed.pub"});
  EXPECT_EQ(bare.out, "keys/shipped.pub:1: known-prime: " + std::string(audit::check_of(audit::Kind::known_prime).explanation) +
                          "\nkeys/listed.pub:2: shared-prime: shares a prime factor with keys/listed.pub:3\n"
                          "keys/listed.pub:3: shared-prime: shares a prime factor with keys/listed.pub:2\n");

  // A list that is no list is told as a file that cannot be read; the keys are audited all the same.
  put("lists/odd.dat", std::string(17, 'x'));
  put("lists/bad.txt", "# a comment\nnot a number\n");
  test::ChildResult bad = run({"audit", "--blocklist", "lists/odd.dat", "--known-primes", "lists/bad.txt",
                               "--blocklist", "lists/missing.dat", "keys/roca.pub"});
  EXPECT_EQ(bad.status, 5);  // a weak key, and lists not read
  EXPECT_EQ(bad.out, "keys/roca.pub:1: roca: " + std::string(audit::check_of(audit::Kind::roca).explanation) + "\n");
  EXPECT_EQ(lines_of(bad.err), (std::vector<std::string>{
                                   "qv-keygen-cli: lists/bad.txt: line 2 holds no number in hexadecimal",
                                   "qv-keygen-cli: lists/odd.dat: not a blocklist: 16-byte records in ascending order",
                                   "qv-keygen-cli: lists/missing.dat: No such file or directory",
                                   "qv-keygen-cli: audit: 1 keys read from 1 file, 1 weak key; 3 not read"}));

  // A program without the shipped list says so once and goes on.
  TempFolder bare_folder;
  fs::copy_file(program_, bare_folder.path() / "qv-keygen-cli");
  test::ChildResult unshipped =
      test::run_child(bare_folder.path() / "qv-keygen-cli", {"audit", "keys/shipped.pub", "keys/roca.pub"}, "",
                      {dir_, {"HOME=" + home_.string()}});
  EXPECT_EQ(unshipped.status, 1);
  EXPECT_EQ(unshipped.out, "keys/roca.pub:1: roca: " + std::string(audit::check_of(audit::Kind::roca).explanation) + "\n");
  std::vector<std::string> said = lines_of(unshipped.err);
  ASSERT_EQ(said.size(), 2u) << unshipped.err;
  EXPECT_TRUE(said[0].starts_with("qv-keygen-cli: audit: the list of known primes ")) << said[0];
  EXPECT_TRUE(said[0].ends_with(" is missing: keys are not checked against it")) << said[0];
}

// Sound keys, made by GMP from random primes with every usual exponent, get no finding at all.
TEST_F(WeakKeys, NoSoundKeyGetsAFinding) {
  audit::test::KeyMaker make(37);
  std::string lines;
  constexpr int keys = 2000;
  for (int k = 0; k < keys; ++k) {
    audit::Mpz n = make.modulus(k % 50 == 0 ? 2048 : 1024);
    audit::Mpz e = k % 4 == 0 ? audit::Mpz(35) : k % 4 == 1 ? audit::Mpz(37) : k % 4 == 2 ? audit::Mpz(65537) : make.exponent(900);
    char* en = mpz_get_str(nullptr, 10, e.get());
    char* nn = mpz_get_str(nullptr, 10, n.get());
    lines += std::to_string(mpz_sizeinbase(n.get(), 2)) + " " + en + " " + nn + "\n";
    free(en);
    free(nn);
  }
  put("keys/fleet.pub", lines);
  test::ChildResult r = run({"audit", "keys/fleet.pub"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qv-keygen-cli: audit: " + std::to_string(keys) + " keys read from 1 file, 0 weak keys\n");
}

// A default key on many devices, and one prime in many moduli: each finding names its first
// partners in the order of the set and counts the rest, so that the output grows with the keys,
// not with their square.
TEST_F(WeakKeys, ClustersNameTheFirstPartnersAndCountTheRest) {
  constexpr int copies = 1000, sharing = 40, named = 16;
  std::string cluster, shared;
  for (int k = 0; k < copies; ++k) cluster += line(modulus(0, 1));
  for (int k = 0; k < sharing; ++k) shared += line(modulus(30, 31 + k));
  put("keys/cluster.pub", cluster);
  put("keys/shared.pub", shared);
  // The first `named` lines of the file but `own`, then the count of the others.
  auto expected_with = [&](const std::string& file, int lines, int own) {
    std::vector<Place> with;
    for (int l = 1; l <= lines && static_cast<int>(with.size()) < named; ++l)
      if (l != own) with.push_back(file + ":" + std::to_string(l));
    return std::make_pair(with, lines - 1 - named);
  };
  auto joined = [](const std::pair<std::vector<Place>, int>& with) {
    std::string text;
    for (const Place& p : with.first) text += (text.empty() ? "" : ", ") + p;
    return text + " and " + std::to_string(with.second) + " more places";
  };

  test::ChildResult text = run({"audit", "keys/cluster.pub", "keys/shared.pub"});
  EXPECT_EQ(text.status, 1) << text.err;
  std::vector<std::string> lines = test::lines_of(text.out);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(copies + sharing));
  for (int l = 1; l <= copies; l += 333)
    EXPECT_EQ(lines[l - 1], "keys/cluster.pub:" + std::to_string(l) + ": same-key: the same modulus stands in " +
                                joined(expected_with("keys/cluster.pub", copies, l)));
  for (int l = 1; l <= sharing; l += 13)
    EXPECT_EQ(lines[copies + l - 1], "keys/shared.pub:" + std::to_string(l) + ": shared-prime: shares a prime factor with " +
                                         joined(expected_with("keys/shared.pub", sharing, l)));
  EXPECT_LT(text.out.size(), static_cast<std::size_t>(copies + sharing) * 600);

  test::ChildResult json = run({"audit", "--format", "json", "keys/cluster.pub", "keys/shared.pub"});
  EXPECT_EQ(json.status, 1) << json.err;
  lines = test::lines_of(json.out);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(copies + sharing));
  for (const auto& [at, file, count, kind] : {std::tuple{1, "keys/cluster.pub", copies, "same-key"},
                                              std::tuple{copies, "keys/cluster.pub", copies, "same-key"},
                                              std::tuple{copies + 7, "keys/shared.pub", sharing, "shared-prime"}}) {
    nlohmann::json o = nlohmann::json::parse(lines[at - 1]);
    int own = o.at("line").get<int>();
    ASSERT_EQ(o.at("findings").size(), 1u) << o;
    const nlohmann::json& f = o.at("findings")[0];
    EXPECT_EQ(f.at("kind"), kind);
    auto [with, more] = expected_with(file, count, own);
    std::vector<Place> got;
    for (const nlohmann::json& w : f.at("with")) got.push_back(w.at("file").get<std::string>() + ":" + std::to_string(w.at("line").get<int>()));
    EXPECT_EQ(got, with);
    EXPECT_EQ(f.at("more"), more);
  }
  // Below the bound, every partner is named and no count is given.
  put("keys/pair.pub", line(modulus(30, 31)) + line(modulus(30, 32)));
  test::ChildResult few = run({"audit", "--format", "json", "keys/pair.pub"});
  nlohmann::json first = nlohmann::json::parse(test::lines_of(few.out).at(0));
  EXPECT_EQ(first["findings"][0]["with"].size(), 1u);
  EXPECT_FALSE(first["findings"][0].contains("more")) << first;
}

// The same findings every run, at sizes that cut the trees into 1 to 64 parts, with 1 to 15
// threads, free and pinned to one processor: each key's partners as its primes were reused (a
// pair now and then, and every pair of 10 primes), nothing else shared.
TEST_F(WeakKeys, OneAnswerEveryRunAtEverySizeAndThreadCount) {
  std::vector<BignumPtr> primes;
  auto fresh = [&] {
    primes.push_back(random_prime(128));
    return primes.size() - 1;
  };
  for (std::size_t size : {300u, 1100u, 3100u}) {
    primes.clear();
    std::vector<std::pair<std::size_t, std::size_t>> made;
    std::vector<std::size_t> clique;
    for (int k = 0; k < 10; ++k) clique.push_back(fresh());
    while (made.size() + 45 < size)
      made.emplace_back(made.size() % 50 == 1 ? made.back().first : fresh(), fresh());
    for (std::size_t a = 0; a < 10; ++a)
      for (std::size_t b = a + 1; b < 10; ++b) made.emplace_back(clique[a], clique[b]);
    std::string lines;
    for (auto [a, b] : made) lines += line(times(primes[a].get(), primes[b].get()));
    put("keys/fleet.pub", lines);
    // Expected: the lines of the keys holding either prime, the key's own left out.
    std::map<std::size_t, std::vector<int>> holders;
    for (std::size_t k = 0; k < made.size(); ++k)
      for (std::size_t p : {made[k].first, made[k].second}) holders[p].push_back(static_cast<int>(k + 1));
    std::map<int, std::pair<std::vector<int>, std::size_t>> expected;  // line -> first partners, the rest
    for (std::size_t k = 0; k < made.size(); ++k) {
      std::set<int> partners;
      for (std::size_t p : {made[k].first, made[k].second})
        for (int l : holders[p])
          if (l != static_cast<int>(k + 1)) partners.insert(l);
      if (partners.empty()) continue;
      std::vector<int> all(partners.begin(), partners.end());
      std::size_t named = std::min<std::size_t>(all.size(), 16);
      expected[static_cast<int>(k + 1)] = {std::vector<int>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(named)), all.size() - named};
    }
    std::string first_out;
    for (const char* jobs : {"1", "3", "8", "15"})
      for (bool pinned : {false, true}) {
        std::vector<std::string> args{"audit", "--format", "json", "--jobs", jobs, "keys/fleet.pub"};
        test::ChildResult r;
        if (pinned) {
          args.insert(args.begin(), {"-c", "0", program_.string()});
          r = test::run_child("/usr/bin/taskset", args, "", {dir_, {"HOME=" + home_.string()}});
        } else {
          r = run(args);
        }
        std::string trace = std::to_string(size) + " keys, " + jobs + " jobs" + (pinned ? ", pinned" : "");
        ASSERT_EQ(r.status, 1) << trace << ": " << r.err;
        if (first_out.empty()) {
          first_out = r.out;
          std::map<int, std::pair<std::vector<int>, std::size_t>> got;
          for (const std::string& text : test::lines_of(r.out)) {
            nlohmann::json o = nlohmann::json::parse(text);
            for (const nlohmann::json& f : o.at("findings"))
              if (f.at("kind") == "shared-prime") {
                auto& [with, more] = got[o.at("line").get<int>()];
                for (const nlohmann::json& w : f.at("with")) with.push_back(w.at("line").get<int>());
                more = f.value("more", 0);
              }
          }
          EXPECT_TRUE(got == expected) << trace << ": " << got.size() << " keys with partners, " << expected.size() << " expected";
        } else {
          EXPECT_EQ(r.out, first_out) << trace;
        }
      }
  }
}

// For scripts: names and comments that are no UTF-8 carry their bytes in JSON, for the key and
// its partners; errors are fingerprint's objects; names come NUL-separated; -q leaves errors only.
TEST_F(WeakKeys, ScriptsGetExactNamesErrorsAndQuiet) {
  const std::string latin1 = "keys/caf\xE9.pub", line_feed = "keys/two\nlines.pub", comment = "\xE9t\xE9";
  put(latin1, line(modulus(40, 41), "35", comment));
  put(line_feed, line(modulus(40, 42)));
  put("keys/notes.txt", "no key here\n");
  write_file(dir_ / "list", latin1 + '\0' + line_feed + '\0' + "keys/notes.txt" + '\0' + "missing" + '\0');
  auto place = [&](const std::string& name, int line) {
    nlohmann::json o = {{"file", name}, {"line", line}};
    return o;
  };
  nlohmann::json shown_latin1 = place("keys/caf\xC3\xA9.pub", 1);  // the bytes read as Latin-1 under C
  shown_latin1["file_base64"] = base64(latin1);
  // fingerprint's own objects for the same failures
  test::ChildResult fingerprint_errors = run_with({"LC_ALL=C"}, {"fingerprint", "--format=json", "keys/notes.txt", "missing"});
  std::vector<std::string> errors = test::lines_of(fingerprint_errors.out);
  ASSERT_EQ(errors.size(), 2u) << fingerprint_errors.out;
  EXPECT_FALSE(nlohmann::json::parse(errors[0]).contains("errno"));

  for (const auto& [how, args, input] :
       {std::tuple<const char*, std::vector<std::string>, std::string>{
            "names from a file", {"audit", "--format=json", "--files0-from=list"}, ""},
        {"names from standard input", {"audit", "--format=json", "--files0-from=-"}, read_file(dir_ / "list")}}) {
    SCOPED_TRACE(how);
    test::ChildResult r = run_with({"LC_ALL=C"}, args, input);
    EXPECT_EQ(r.status, 5);  // a weak key, and files not read
    for (char ch : r.out) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7F)) << r.out;
    std::vector<std::string> lines = test::lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(nlohmann::json::parse(lines[0]), nlohmann::json::parse(errors[0]));
    EXPECT_EQ(nlohmann::json::parse(lines[1]), nlohmann::json::parse(errors[1]));
    nlohmann::json first = nlohmann::json::parse(lines[2]), second = nlohmann::json::parse(lines[3]);
    EXPECT_EQ(first["file"], shown_latin1["file"]);
    EXPECT_EQ(first["file_base64"], base64(latin1));
    EXPECT_EQ(first["comment"], "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(first["comment_base64"], base64(comment));
    EXPECT_EQ(first["findings"][0]["with"], nlohmann::json::array({place(line_feed, 1)}));
    EXPECT_EQ(second["file"], line_feed);
    EXPECT_FALSE(second.contains("file_base64"));
    EXPECT_EQ(second["findings"][0]["with"], nlohmann::json::array({shown_latin1}));
  }

  // Quiet: the findings and the errors, no summary.
  test::ChildResult quiet = run({"audit", "-q", latin1, line_feed, "missing"});
  EXPECT_EQ(quiet.status, 5);
  EXPECT_EQ(test::lines_of(quiet.out).size(), 2u) << quiet.out;
  EXPECT_EQ(quiet.err, "qv-keygen-cli: missing: No such file or directory\n");
  quiet = run({"audit", "--quiet", "keys/notes.txt"});
  EXPECT_EQ(quiet.status, 4);
  EXPECT_EQ(quiet.err, run({"fingerprint", "keys/notes.txt"}).err + "qv-keygen-cli: audit: no key was read\n");
  quiet = run({"audit", "-q", line_feed});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out + quiet.err, "");
}

// --skip and --only choose the kinds told: the others are left out of the lines, the count of
// weak keys and the exit status; a kind the audit does not know is a usage error that names the
// ones it knows.
TEST_F(WeakKeys, SkipAndOnlyChooseTheKinds) {
  const RsaKey& key = some_key(0);
  test::Bytes identity = test::identity_file(0, "", key, "device");
  put("keys/a.pub", line(modulus(50, 51)));
  put("keys/b.pub", line(modulus(50, 52)));
  put("keys/id", std::string(identity.begin(), identity.end()));
  put("keys/export.pub", key_line(key, "exported"));
  put("keys/short.pub", line(times(number(generated_prime(256)).get(), number(generated_prime(256)).get())));
  const Findings shared_a{{"shared-prime", {"keys/b.pub:1"}}}, shared_b{{"shared-prime", {"keys/a.pub:1"}}};
  const Findings same_id{{"same-key", {"keys/export.pub:1"}}}, same_export{{"same-key", {"keys/id"}}};
  const Findings short_key{{"short", {}}};
  const std::string kinds =
      "shared-prime, same-key, close-primes, small-factor, short, bad-exponent, prime-modulus, "
      "small-private-exponent, roca, sparse-modulus, known-prime and blocklisted";
  const struct {
    std::vector<std::string> options;
    int status;
    std::map<Place, Findings> found;
    std::string problem = "";  // for a usage error
  } cases[] = {
      {{}, 1,
       {{"keys/a.pub:1", shared_a}, {"keys/b.pub:1", shared_b}, {"keys/id", same_id}, {"keys/export.pub:1", same_export},
        {"keys/short.pub:1", short_key}}},
      {{"--skip", "same-key"}, 1, {{"keys/a.pub:1", shared_a}, {"keys/b.pub:1", shared_b}, {"keys/short.pub:1", short_key}}},
      {{"--skip=shared-prime,short"}, 0, {{"keys/id", same_id}, {"keys/export.pub:1", same_export}}},
      {{"--only", "same-key"}, 0, {{"keys/id", same_id}, {"keys/export.pub:1", same_export}}},
      {{"--only", "short,bad-exponent", "--only", "close-primes"}, 1, {{"keys/short.pub:1", short_key}}},
      {{"--only=small-factor"}, 0, {}},
      {{"--skip", "bogus"}, 2, {}, "--skip takes kinds separated by commas, of " + kinds + ", not 'bogus'"},
      {{"--only", "short,"}, 2, {}, "--only takes kinds separated by commas, of " + kinds + ", not 'short,'"},
      {{"--only="}, 2, {}, "--only takes kinds separated by commas, of " + kinds + ", not ''"},
      {{"--skip", "short", "--only", "same-key"}, 2, {}, "--skip and --only cannot both be given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    for (const char* format : {"text", "json"}) {
      std::vector<std::string> args{"audit", std::string("--format=") + format};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.push_back("keys");
      test::ChildResult r = run(args);
      EXPECT_EQ(r.status, c.status) << r.err;
      if (c.status == 2) {
        EXPECT_EQ(test::lines_of(r.err).front(), "qv-keygen-cli: " + c.problem);
        EXPECT_EQ(r.out, "");
        continue;
      }
      EXPECT_EQ(std::string(format) == "text" ? text_findings(r.out) : json_findings(r.out), c.found) << r.out;
    }
  }
}


// A name that could be read as more or less than one name is quoted as GNU tools quote names,
// in findings, fingerprint's lines and messages alike: a folder's name cannot forge a partner.
// JSON carries the name as it is.
TEST_F(WeakKeys, NamesThatCouldMisleadAreQuoted) {
  const struct {
    std::string file;  // below keys/, beside keys/plain.pub, with which it shares a prime
    std::string shown;
  } cases[] = {
      {"k.pub:1, /etc/ssh/ssh_host_key", "'keys/k.pub:1, /etc/ssh/ssh_host_key'"},
      {"a: b", "'keys/a: b'"},
      {"trailing ", "'keys/trailing '"},
      {"two\nlines", "'keys/two lines'"},
      {"tab\there", "'keys/tab here'"},
      {"it's", "'keys/it'\\''s'"},
      {"over\xE2\x80\xAEride", "'keys/over ride'"},
      {"a,b:c d", "keys/a,b:c d"},
  };
  int which = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    fs::remove_all(dir_ / "keys");
    const std::string odd = "keys/" + c.file, plain = "keys/plain.pub";
    BignumPtr odd_n = modulus(which, which + 1);
    put(odd, line(odd_n));
    put(plain, line(modulus(which, which + 2)));
    which += 3;
    auto finding = [](const std::string& at, const std::string& with) {
      return at + ":1: shared-prime: shares a prime factor with " + with + ":1";
    };
    Lines expected{finding(c.shown, plain), finding(plain, c.shown)};
    if (plain < odd) std::swap(expected[0], expected[1]);
    for (const char* operand : {"keys", "keys/"}) {
      test::ChildResult r = run({"audit", operand});
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(test::lines_of(r.out), expected);
    }
    test::ChildResult r = run({"audit", "--format=json", plain, odd});
    std::vector<std::string> objects = test::lines_of(r.out);
    ASSERT_EQ(objects.size(), 2u) << r.out;
    EXPECT_EQ(nlohmann::json::parse(objects[1])["file"], odd);

    BIGNUM* e = nullptr;
    ASSERT_GT(BN_dec2bn(&e, "35"), 0);
    BignumPtr exponent(e);
    r = run({"fingerprint", odd, plain});
    EXPECT_EQ(test::lines_of(r.out).at(0), c.shown + ": " + std::to_string(BN_num_bits(odd_n.get())) + " " +
                                               openssl_fingerprint(odd_n.get(), exponent.get(), dir_ / ".fp") + " k");
    write_file(dir_ / odd, "no key here\n");
    r = run({"fingerprint", odd});
    EXPECT_EQ(r.err, "qv-keygen-cli: " + c.shown + ": not a valid key file\n");
  }
}

// A folder is walked without following a link: what a link points to, outside or inside, is
// not read; a FIFO is passed over without waiting for it.
TEST_F(WeakKeys, FolderLinksAreNotFollowed) {
  put("outside/b.pub", line(modulus(20, 22)));
  put("outside/deeper/c.pub", line(modulus(20, 23)));
  put("keys/a.pub", line(modulus(20, 21)));
  fs::create_symlink(dir_ / "outside/b.pub", dir_ / "keys/b.pub");
  fs::create_symlink(dir_ / "outside/deeper", dir_ / "keys/deeper");
  fs::create_symlink("a.pub", dir_ / "keys/again.pub");
  ASSERT_EQ(mkfifo((dir_ / "keys/fifo").c_str(), 0600), 0);
  test::ChildResult r = run({"audit", "keys"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qv-keygen-cli: audit: 1 keys read from 1 file, 0 weak keys\n");
  // Named, a link is followed as any command follows it: the pair is found.
  r = run({"audit", "keys", "keys/b.pub"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "keys/a.pub:1: shared-prime: shares a prime factor with keys/b.pub:1\n"
                   "keys/b.pub:1: shared-prime: shares a prime factor with keys/a.pub:1\n");
}

// A file that cannot be read is told with its reason; the rest is audited all the same, and the
// exit status says that not all was read. Standard input is read as key lines.
TEST_F(WeakKeys, MissingFileAmongOthersAndStandardInput) {
  put("keys/a.pub", line(modulus(24, 25)));
  test::ChildResult r = run({"audit", "keys/a.pub", "missing", "-"}, line(modulus(24, 26)));
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, "keys/a.pub:1: shared-prime: shares a prime factor with -:1\n"
                   "-:1: shared-prime: shares a prime factor with keys/a.pub:1\n");
  EXPECT_EQ(r.err, "qv-keygen-cli: missing: No such file or directory\n"
                   "qv-keygen-cli: audit: 2 keys read from 2 files, 2 weak keys; 1 not read\n");

  // With --format json the failure is an object of the same stream.
  r = run({"audit", "--format", "json", "missing", "keys/a.pub"});
  EXPECT_EQ(r.status, 4);
  std::vector<std::string> lines = test::lines_of(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(nlohmann::json::parse(lines[0]),
            nlohmann::json({{"file", "missing"}, {"error", "No such file or directory"}, {"errno", "ENOENT"}}));

  // Only sound keys, every file read: 0.
  r = run({"audit", "-", "keys/a.pub"}, line(modulus(27, 28)));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace qvk
