// SPDX-License-Identifier: BSD-2-Clause
// A list of known primes: every number read equals its line as OpenSSL reads it, and the
// first line that holds none is the one named.
#include <string_view>
#include <vector>

#include "audit/known_lists.h"
#include "fuzz/numbers.h"

using namespace qvk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::InputFile input;
  std::vector<audit::Mpz> numbers;
  int bad_line = -1;
  bool read = audit::read_known_primes(input.hold(data, size), numbers, bad_line);
  QVK_FUZZ_CHECK(read == (bad_line == 0));

  // The lines judged apart: comments and blank ones passed over, every other one a number
  // above 1 in hexadecimal, blanks after it allowed.
  std::vector<std::string_view> lines = fuzz::lines_of({reinterpret_cast<const char*>(data), size});
  std::size_t taken = 0, passed = 0;
  int first_bad = 0;
  for (std::size_t i = 0; i < lines.size() && first_bad == 0; ++i) {
    std::string_view line = lines[i];
    while (!line.empty() && std::string_view(" \t\n\v\f\r").find(line.back()) != std::string_view::npos)
      line.remove_suffix(1);
    if (line.empty() || line.front() == '#') {
      ++passed;
      continue;
    }
    BignumPtr n = fuzz::hex_number(line);
    if (n == nullptr || BN_cmp(n.get(), BN_value_one()) <= 0) {
      first_bad = static_cast<int>(i + 1);
      break;
    }
    QVK_FUZZ_CHECK(taken < numbers.size() && fuzz::same_number(numbers[taken].get(), n.get()));
    ++taken;
  }
  QVK_FUZZ_CHECK(bad_line == first_bad);
  QVK_FUZZ_CHECK(numbers.size() == taken);
  // Every line is read, passed over, or the bad one that ends the reading.
  QVK_FUZZ_CHECK(read ? taken + passed == lines.size() : taken + passed + 1 == static_cast<std::size_t>(bad_line));
  return 0;
}
