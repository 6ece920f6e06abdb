// SPDX-License-Identifier: BSD-2-Clause
// qv-keygen-cli audit --moduli and the audit in parts, through the program: hex moduli read as
// batch-GCD programs write them, and a set cut into parts found as in one tree, key for key.
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <fstream>
#include <map>
#include <set>

#include "cli_fixture.h"

namespace qvk {
namespace {

class AuditModuli : public CliTest {
 protected:
  static BignumPtr prime_of_file(std::size_t k) {
    static std::vector<BignumPtr> primes;
    if (primes.empty()) {
      std::ifstream in(std::string(QVK_AUDIT_DATA) + "/primes-512.txt");
      for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.front() != '#') {
          BIGNUM* p = nullptr;
          EXPECT_GT(BN_dec2bn(&p, line.c_str()), 0);
          primes.emplace_back(p);
        }
    }
    return BignumPtr(BN_dup(primes.at(k).get()));
  }
  static BignumPtr times(const BIGNUM* a, const BIGNUM* b) {
    BignumPtr n = bn_new();
    BnCtxPtr ctx(BN_CTX_new());
    EXPECT_EQ(BN_mul(n.get(), a, b, ctx.get()), 1);
    return n;
  }
  // In OpenSSL's upper-case hex, or in lower case.
  static std::string hex(const BignumPtr& n, bool lower = false) {
    char* text = BN_bn2hex(n.get());
    std::string shown = text;
    OPENSSL_free(text);
    if (lower)
      for (char& c : shown) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return shown;
  }
  static BignumPtr modulus(int a, int b) { return times(prime_of_file(a).get(), prime_of_file(b).get()); }

  // kind -> lines of the findings of the text output, each "moduli.txt:LINE: KIND: ...".
  static std::map<std::string, std::set<int>> kinds_by_line(const std::string& out) {
    std::map<std::string, std::set<int>> found;
    for (const std::string& text : lines_of(out)) {
      std::size_t colon = text.find(':'), second = text.find(':', colon + 1), third = text.find(':', second + 1);
      EXPECT_NE(third, std::string::npos) << text;
      if (third == std::string::npos) continue;
      found[text.substr(second + 2, third - second - 2)].insert(std::stoi(text.substr(colon + 1, second - colon - 1)));
    }
    return found;
  }
};

// Every form a line takes: moduli in either case, with 0x and blanks, and lines without one,
// counted and (verbose) named with why; no exponent check runs, every other one does.
TEST_F(AuditModuli, HexLinesAsTextAndJson) {
  BignumPtr small = modulus(12, 13);
  ASSERT_EQ(BN_mul_word(small.get(), 65521), 1);
  BignumPtr even = modulus(20, 21);  // as a key line with e = 4 it would be a bad exponent
  std::string lines = hex(modulus(0, 1)) + "\n" +                  // 1 sound
                      "# a comment\n" +                            // 2 passed over silently
                      "\n" +                                       // 3
                      "0x" + hex(modulus(4, 5), true) + "\n" +     // 4 shares with 6
                      "  " + hex(modulus(4, 6)) + " \r\n" +        // 5... see below
                      "1024 35 " + decimal(modulus(8, 9).get()) + " a key line\n" +  // 6 no hex modulus
                      std::string("ABC\0DEF\n", 8) +               // 7 zero byte
                      std::string(17000, 'a') + "\n" +             // 8 too long
                      hex(modulus(0, 1), true) + "\n" +            // 9 the same as 1
                      hex(small) + "\n" +                          // 10 small factor
                      "F00D\n" +                                   // 11 short
                      hex(even) + "\n" +                           // 12 sound
                      "0x\n";                                      // 13 no number
  write_file(dir_ / "moduli.txt", lines);
  test::ChildResult text = run({"audit", "--moduli", "--verbose", "moduli.txt"});
  EXPECT_EQ(text.status, 1) << text.err;
  std::map<std::string, std::set<int>> expected{
      {"shared-prime", {4, 5}}, {"same-key", {1, 9}}, {"small-factor", {10, 11}}, {"short", {11}}};
  // F00D = 3 * 5 * 7 * 137 has small factors too.
  EXPECT_EQ(kinds_by_line(text.out), expected) << text.out;
  EXPECT_EQ(text.err,
            "qv-keygen-cli: moduli.txt: line 6 holds no hexadecimal number\n"
            "qv-keygen-cli: moduli.txt: line 7 holds a zero byte\n"
            "qv-keygen-cli: moduli.txt: line 8 is too long\n"
            "qv-keygen-cli: moduli.txt: line 13 holds no hexadecimal number\n"
            "qv-keygen-cli: moduli.txt: 4 lines hold no modulus\n"
            "qv-keygen-cli: audit: 7 keys read from 1 file, 4 weak keys\n");

  // Without --verbose, only the count; as JSON, no fingerprint (there is no exponent).
  test::ChildResult json = run({"audit", "--moduli", "--format", "json", "-"}, lines);
  EXPECT_EQ(json.status, 1) << json.err;
  EXPECT_EQ(json.err, "qv-keygen-cli: standard input: 4 lines hold no modulus\n"
                      "qv-keygen-cli: audit: 7 keys read from 1 file, 4 weak keys\n");
  std::size_t objects = 0;
  for (const std::string& line : lines_of(json.out)) {
    nlohmann::json o = nlohmann::json::parse(line);
    ++objects;
    EXPECT_TRUE(o.at("md5").is_null()) << line;
    EXPECT_TRUE(o.at("comment").is_null()) << line;
    if (o.at("line") == 5) {
      EXPECT_EQ(o.at("bits"), 1024);
      EXPECT_EQ(o.at("findings")[0].at("with")[0].at("line"), 4);
    }
  }
  EXPECT_EQ(objects, 6u);

  // A named file of key lines holds no modulus; key lines without --moduli stay key lines.
  write_file(dir_ / "keys.pub", "1024 35 " + decimal(modulus(8, 9).get()) + " k\n");
  test::ChildResult keys = run({"audit", "--moduli", "--format", "json", "keys.pub"});
  EXPECT_EQ(keys.status, 4);
  EXPECT_EQ(keys.out, "{\"file\":\"keys.pub\",\"error\":\"holds no hexadecimal modulus\"}\n");
  EXPECT_NE(keys.err.find("qv-keygen-cli: keys.pub: holds no hexadecimal modulus\n"), std::string::npos) << keys.err;
  EXPECT_EQ(run({"audit", "keys.pub"}).status, 0);
}

// The same set in one tree and cut into parts: the same output, byte for byte, also where
// primes are shared across parts, a modulus shares both, or one modulus is a part of its own.
TEST_F(AuditModuli, PartsFindWhatOneTreeFinds) {
  std::vector<BignumPtr> primes;
  auto fresh = [&] {
    primes.push_back(random_prime(128));
    return primes.size() - 1;
  };
  std::vector<std::pair<std::size_t, std::size_t>> made;
  while (made.size() < 2000) made.emplace_back(fresh(), fresh());
  // Shared across the set: the first key's prime in the middle and at the end, a triangle.
  made[1000].first = made[0].first;
  made[1999].second = made[0].second;
  made[500] = {made[10].first, made[1500].second};  // both primes shared, and the same key at 1502
  made[1501] = {made[10].first, made[1500].second};
  std::string lines;
  for (auto [a, b] : made) lines += hex(times(primes[a].get(), primes[b].get())) + "\n";
  lines += hex(times(primes[made[7].first].get(), primes[made[7].first].get())) + "\n";  // a square of a shared prime
  write_file(dir_ / "moduli.txt", lines);

  test::ChildResult whole = run({"audit", "--moduli", "--format", "json", "--jobs", "4", "moduli.txt"});
  ASSERT_EQ(whole.status, 1) << whole.err;
  // Every modulus is short; these share primes.
  EXPECT_EQ(whole.err, "qv-keygen-cli: audit: 2001 keys read from 1 file, 2001 weak keys\n");
  std::set<int> sharing;
  for (const std::string& line : lines_of(whole.out)) {
    nlohmann::json o = nlohmann::json::parse(line);
    for (const nlohmann::json& f : o.at("findings"))
      if (f.at("kind") == "shared-prime") sharing.insert(o.at("line").get<int>());
  }
  EXPECT_EQ(sharing, (std::set<int>{1, 8, 11, 501, 1001, 1501, 1502, 2000, 2001}));
  for (const char* parts : {"2", "3", "16", "2001"}) {
    test::ChildResult cut = run_with({std::string("QVK_AUDIT_PARTS=") + parts},
                                     {"audit", "--moduli", "--format", "json", "--jobs", "4", "moduli.txt"});
    EXPECT_EQ(cut.status, 1) << parts;
    EXPECT_EQ(cut.out, whole.out) << parts << " parts";
    // Two moduli at least in a part: 2000 distinct ones (lines 501 and 1502 are the same), the
    // small primes' product and the products of the shipped list of known primes.
    std::size_t listed = 0;
    std::ifstream shipped(QVK_KNOWN_PRIMES_SOURCE);
    for (std::string text; std::getline(shipped, text);) listed += !text.empty() && text.front() != '#';
    std::string shown = std::string(parts) == "2001" ? std::to_string((2001 + listed) / 2) : parts;
    EXPECT_EQ(cut.err, "qv-keygen-cli: audit: 2001 keys read from 1 file, 2001 weak keys; the trees in " + shown + " parts\n");
  }
}

// Cut into parts, the numbers wait in a temporary file: where it cannot be written, no finding is
// given, and the message names the folder and the reason.
TEST_F(AuditModuli, TemporaryFileFailureEndsTheAudit) {
  std::string lines;
  for (int k = 0; k < 200; ++k) lines += hex(modulus(k, k + 1)) + "\n";
  write_file(dir_ / "moduli.txt", lines);
  const std::string missing = (dir_ / "no-such-folder").string();
  test::ChildResult cut = run_with({"QVK_AUDIT_PARTS=3", "TMPDIR=" + missing}, {"audit", "--moduli", "moduli.txt"});
  EXPECT_EQ(cut.status, 4) << cut.err;
  EXPECT_EQ(cut.out, "");
  EXPECT_EQ(cut.err, "qv-keygen-cli: audit: the temporary file in " + missing +
                         " failed: No such file or directory; no key was checked against the others "
                         "(TMPDIR names another folder)\n");
  // A file size limit: the write past it fails, the signal that comes with it does not end the audit.
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit low = before;
  low.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  test::ChildResult limited = run_with({"QVK_AUDIT_PARTS=3", "TMPDIR=" + dir_.string()}, {"audit", "--moduli", "moduli.txt"});
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  EXPECT_EQ(limited.status, 4) << limited.err;
  EXPECT_EQ(limited.out, "");
  EXPECT_EQ(limited.err, "qv-keygen-cli: audit: the temporary file in " + dir_.string() +
                             " failed: File too large; no key was checked against the others "
                             "(TMPDIR names another folder)\n");
  // One tree needs no file.
  test::ChildResult whole = run_with({"TMPDIR=" + missing}, {"audit", "--moduli", "moduli.txt"});
  EXPECT_EQ(whole.status, 1) << whole.err;
}

TEST_F(AuditModuli, MemoryBelowTheLeastIsAUsageError) {
  write_file(dir_ / "moduli.txt", hex(modulus(0, 1)) + "\n");
  for (const char* size : {"1K", "31M", "0", "12X", "G", "99999999999G", "-1M"}) {
    test::ChildResult r = run({"audit", "--moduli", "--memory", size, "moduli.txt"});
    EXPECT_EQ(r.status, 2) << size;
    EXPECT_NE(r.err.find("--memory takes a size of at least 32M"), std::string::npos) << size << ": " << r.err;
  }
  // The least itself is taken (whether it holds the keys depends on the build's own size).
  test::ChildResult least = run({"audit", "--moduli", "--memory", "32M", "moduli.txt"});
  EXPECT_NE(least.status, 2) << least.err;
  // Each form is taken; a sanitizer build's own size may exceed the smaller ones.
  for (const char* size : {"200000K", "268435456"}) {
    test::ChildResult r = run({"audit", "--moduli", "--memory", size, "moduli.txt"});
    EXPECT_NE(r.status, 2) << size << ": " << r.err;
  }
  test::ChildResult ample = run({"audit", "--moduli", "--memory", "1G", "moduli.txt"});
  EXPECT_EQ(ample.status, 0) << ample.err;
}

}  // namespace
}  // namespace qvk
