// SPDX-License-Identifier: BSD-2-Clause
#include "audit/moduli.h"

#include <optional>
#include <string>
#include <string_view>

namespace qvk::audit {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The digits of a line, or why it holds none; an empty view for a line to pass over silently.
std::string_view digits_of(std::string_view line, std::optional<ModulusLine>& fault) {
  while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return {};
  if (line.find('\0') != std::string_view::npos) {
    fault = ModulusLine::zero_byte;
    return {};
  }
  if (line.size() > 2 && line[0] == '0' && (line[1] == 'x' || line[1] == 'X')) line.remove_prefix(2);
  for (char c : line)
    if (!is_hex(c)) {
      fault = ModulusLine::not_hex;
      return {};
    }
  return line;
}

}  // namespace

bool add_hex_moduli(KeySet& set, std::size_t file, std::FILE* stream,
                    const std::function<void(int line, ModulusLine why)>& passed_over) {
  bool found = false;
  std::string line;
  int number = 0;
  auto tell = [&](ModulusLine why) {
    if (passed_over) passed_over(number, why);
  };
  for (bool more = true; more;) {
    line.clear();
    bool too_long = false;
    int c = 0;
    // A line is kept only up to the longest that counts: a file of one endless line costs no memory.
    while ((c = std::getc(stream)) != EOF && c != '\n')
      if (line.size() < longest_modulus_line) line.push_back(static_cast<char>(c));
      else too_long = true;
    more = c != EOF;
    if (!more && line.empty() && !too_long) break;
    ++number;
    if (too_long || line.size() + 1 > longest_modulus_line) {
      tell(ModulusLine::too_long);
      continue;
    }
    std::optional<ModulusLine> fault;
    std::string_view digits = digits_of(line, fault);
    if (fault) tell(*fault);
    if (digits.empty()) continue;
    Key& key = set.keys.emplace_back();
    std::string text(digits);
    mpz_set_str(key.n.get(), text.c_str(), 16);
    key.has_exponent = false;
    key.file = file;
    key.line = number;
    found = true;
  }
  return found;
}

}  // namespace qvk::audit
