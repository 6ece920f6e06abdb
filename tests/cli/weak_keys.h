// SPDX-License-Identifier: BSD-2-Clause
// The audit's tests: keys made of known primes, put in files and folders, and the findings of
// the program's text and JSON output read back.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace qvk {

namespace fs = std::filesystem;
using Place = std::string;                                 // "FILE:LINE", or "FILE" for an identity file
using Findings = std::map<std::string, std::set<Place>>;  // kind -> the places named with it
using Lines = std::vector<std::string>;

// Numbers from outside the program: primes of 512 bits made by `openssl prime -generate`
// (tests/data/audit), and smaller ones made by it while the test runs.
class WeakKeys : public CliTest {
 protected:
  static BignumPtr number(const std::string& text) {
    BIGNUM* n = nullptr;
    EXPECT_GT(BN_dec2bn(&n, text.c_str()), 0);
    return BignumPtr(n);
  }
  static const std::vector<BignumPtr>& primes(const std::string& file = "primes-512.txt") {
    static std::map<std::string, std::vector<BignumPtr>> loaded;
    std::vector<BignumPtr>& primes = loaded[file];
    if (primes.empty()) {
      std::ifstream in(std::string(QVK_AUDIT_DATA) + "/" + file);
      for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.front() != '#') primes.push_back(number(line));
    }
    return primes;
  }
  static std::string generated_prime(int bits) {
    return command_output("openssl prime -generate -bits " + std::to_string(bits));
  }
  static BignumPtr times(const BIGNUM* a, const BIGNUM* b) {
    BignumPtr n = bn_new();
    BnCtxPtr ctx(BN_CTX_new());
    EXPECT_EQ(BN_mul(n.get(), a, b, ctx.get()), 1);
    return n;
  }
  static BignumPtr modulus(int a, int b) { return times(primes()[a].get(), primes()[b].get()); }
  static std::string line(const BignumPtr& n, const std::string& e = "35", const std::string& comment = "k") {
    return std::to_string(BN_num_bits(n.get())) + " " + e + " " + decimal(n.get()) + " " + comment + "\n";
  }
  void put(const fs::path& file, const std::string& text) {
    fs::create_directories((dir_ / file).parent_path());
    write_file(dir_ / file, text);
  }

  // The findings per place of the text output, each line "PLACE: KIND: explanation".
  static std::map<Place, Findings> text_findings(const std::string& out) {
    std::map<Place, Findings> found;
    static const std::regex finding(R"(^(\S+): ([a-z-]+): (.*)$)"), place(R"(keys/[^ ,:]+(:\d+)?|-:\d+)");
    for (const std::string& text : test::lines_of(out)) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(text, m, finding)) << text;
      std::set<Place>& with = found[m[1]][m[2]];
      std::string explanation = m[3];
      for (std::sregex_iterator it(explanation.begin(), explanation.end(), place), end; it != end; ++it)
        with.insert(it->str());
    }
    return found;
  }

  // The same from the JSON objects, read back by a JSON parser.
  static std::map<Place, Findings> json_findings(const std::string& out, std::map<Place, nlohmann::json>* objects = nullptr) {
    std::map<Place, Findings> found;
    auto place_of = [](const nlohmann::json& o) {
      return o.at("file").get<std::string>() + (o.at("line").is_null() ? "" : ":" + std::to_string(o.at("line").get<int>()));
    };
    for (const std::string& text : test::lines_of(out)) {
      nlohmann::json o = nlohmann::json::parse(text);
      if (o.contains("error")) continue;
      Place at = place_of(o);
      for (const nlohmann::json& f : o.at("findings")) {
        std::set<Place>& with = found[at][f.at("kind").get<std::string>()];
        if (f.contains("with"))
          for (const nlohmann::json& w : f.at("with")) with.insert(place_of(w));
      }
      if (objects != nullptr) (*objects)[at] = o;
    }
    return found;
  }
};

}  // namespace qvk
