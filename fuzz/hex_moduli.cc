// SPDX-License-Identifier: BSD-2-Clause
// A file of hex moduli: each line is a modulus equal to its digits as OpenSSL reads them, a
// line told as passed over for the reason it has, or a blank or comment line; nothing else.
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/moduli.h"
#include "fuzz/numbers.h"

using namespace qvk;

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy, never empty: fmemopen wants a buffer even for no input.
  std::vector<char> copy(data, data + size);
  copy.push_back('\0');
  std::FILE* stream = fmemopen(copy.data(), size, "r");
  QVK_FUZZ_CHECK(stream != nullptr);
  audit::KeySet set;
  std::size_t file = set.add_file("fuzz");
  std::vector<std::pair<int, audit::ModulusLine>> told;
  bool found = audit::add_hex_moduli(set, file, stream, [&](int line, audit::ModulusLine why) { told.emplace_back(line, why); });
  std::fclose(stream);
  QVK_FUZZ_CHECK(found == !set.keys.empty());

  std::vector<std::string_view> lines = fuzz::lines_of({copy.data(), size});
  std::size_t keys = 0, passed = 0, silent = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int number = static_cast<int>(i + 1);
    std::string_view line = lines[i];
    auto expect_told = [&](audit::ModulusLine why) {
      QVK_FUZZ_CHECK(passed < told.size() && told[passed] == std::pair(number, why));
      ++passed;
    };
    if (line.size() + 1 > audit::longest_modulus_line) {
      expect_told(audit::ModulusLine::too_long);
      continue;
    }
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') {
      ++silent;
      continue;
    }
    if (line.find('\0') != std::string_view::npos) {
      expect_told(audit::ModulusLine::zero_byte);
      continue;
    }
    if (line.size() > 2 && line[0] == '0' && (line[1] == 'x' || line[1] == 'X')) line.remove_prefix(2);
    BignumPtr n = fuzz::hex_number(line);
    if (n == nullptr) {
      expect_told(audit::ModulusLine::not_hex);
      continue;
    }
    QVK_FUZZ_CHECK(keys < set.keys.size());
    const audit::Key& key = set.keys[keys++];
    QVK_FUZZ_CHECK(key.line == number && key.file == file && !key.has_exponent && !key.comment && !key.host);
    QVK_FUZZ_CHECK(fuzz::same_number(key.n.get(), n.get()));
  }
  QVK_FUZZ_CHECK(keys == set.keys.size() && passed == told.size());
  QVK_FUZZ_CHECK(keys + passed + silent == lines.size());
  return 0;
}
