// SPDX-License-Identifier: BSD-2-Clause
#include "keylib/hostfile.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>
#include <iterator>
#include <vector>

#include "keylib/ossl.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"

namespace qvk {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char* skip_blanks(char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// Decimal text of a number, written with one formatted write; false on any failure.
bool write_decimal(std::FILE* file, const char* format, const BIGNUM* value, const char* comment) {
  char* text = BN_bn2dec(value);
  if (text == nullptr) return false;
  int result = comment ? std::fprintf(file, format, text, comment) : std::fprintf(file, format, text);
  OPENSSL_free(text);
  return result >= 0;
}

}  // namespace

int parse_decimal_bignum(char** cursor, BIGNUM* value) {
  char* p = skip_blanks(*cursor);
  if (!is_digit(*p)) return 0;
  char* end = p;
  while (is_digit(*end)) ++end;
  // What BN_dec2bn gives, at half its cost on a key line: 19 digits at a time into 64-bit
  // limbs, least significant first, then their bytes to OpenSSL. The line is not changed.
  constexpr std::size_t chunk_digits = 19;
  constexpr std::uint64_t chunk_scale = 10000000000000000000ull;
  std::size_t chunks = (static_cast<std::size_t>(end - p) + chunk_digits - 1) / chunk_digits;
  std::uint64_t on_stack[64];  // 4096 bits; longer numbers go to the heap
  std::vector<std::uint64_t> on_heap(chunks > std::size(on_stack) ? chunks : 0);
  std::uint64_t* limbs = on_heap.empty() ? on_stack : on_heap.data();
  std::size_t used = 0;
  for (char* q = p; q < end;) {
    std::size_t take = static_cast<std::size_t>(end - q) % chunk_digits;
    if (take == 0) take = chunk_digits;
    std::uint64_t chunk = 0, scale = 1;
    for (std::size_t k = 0; k < take; ++k, ++q) {
      chunk = chunk * 10 + static_cast<std::uint64_t>(*q - '0');
      scale *= 10;
    }
    if (take == chunk_digits) scale = chunk_scale;
    unsigned __int128 carry = chunk;
    for (std::size_t i = 0; i < used; ++i) {
      unsigned __int128 product = static_cast<unsigned __int128>(limbs[i]) * scale + carry;
      limbs[i] = static_cast<std::uint64_t>(product);
      carry = product >> 64;
    }
    if (carry != 0) limbs[used++] = static_cast<std::uint64_t>(carry);
  }
  unsigned char bytes_on_stack[sizeof on_stack];
  std::vector<unsigned char> bytes_on_heap(on_heap.size() * 8);
  unsigned char* bytes = bytes_on_heap.empty() ? bytes_on_stack : bytes_on_heap.data();
  for (std::size_t i = 0; i < used * 8; ++i) bytes[i] = static_cast<unsigned char>(limbs[i / 8] >> (8 * (i % 8)));
  if (BN_lebin2bn(bytes, static_cast<int>(used * 8), value) == nullptr) return 0;
  *cursor = end;
  return 1;
}

int read_public_key_line(char** cursor, std::uint32_t* bits, BIGNUM* e, BIGNUM* n) {
  char* p = skip_blanks(*cursor);
  if (!is_digit(*p)) return 0;
  std::uint32_t count = 0;
  for (; is_digit(*p); ++p) count = count * 10 + static_cast<std::uint32_t>(*p - '0');
  if (!parse_decimal_bignum(&p, e)) return 0;
  if (!parse_decimal_bignum(&p, n)) return 0;
  *cursor = skip_blanks(p);
  *bits = count;
  return 1;
}

int write_public_key_line(std::FILE* file, const BIGNUM* e, const BIGNUM* n, const char* comment) {
  if (std::fprintf(file, "%d ", BN_num_bits(n)) < 0) return 0;
  if (!write_decimal(file, "%s ", e, nullptr)) return 0;
  // A comment taken from another program's file may hold a line feed: the line stays one.
  return write_decimal(file, "%s %s\n", n, blank_stored_controls(comment).c_str()) ? 1 : 0;
}

int public_key_save(const char* path, const BIGNUM* e, const BIGNUM* n, const char* comment) {
  char* line = nullptr;
  std::size_t length = 0;
  std::FILE* memory = open_memstream(&line, &length);
  if (memory == nullptr) return 0;
  int written = write_public_key_line(memory, e, n, comment);
  int result = std::fclose(memory) == 0 && written == 1 &&
               replace_file(path, line, length, FileAccess::as_new_file);
  int error = errno;
  std::free(line);
  errno = error;
  return result;
}

// A line longer than this with its line feed is passed over: the original read key lines into
// 16384 bytes, 16382, the line feed and the terminator.
constexpr std::size_t key_line_max = 16382;
constexpr char line_too_long_format[] = "line %d too long: %.40s...";

long narrow_strtol(const char* text, char** end, int base) {
  // wcstol reads blanks, a sign and digits, and stops at the first other character: only
  // that much of the text is converted, not a whole key line. A non-ASCII byte may start a
  // blank of the wide functions, so the leading run takes those too.
  const char* read = text;
  bool ascii = true;
  for (;; ++read) {
    if (static_cast<unsigned char>(*read) >= 0x80) ascii = false;
    else if (*read != ' ' && (*read < '\t' || *read > '\r')) break;
  }
  if (*read == '+' || *read == '-') ++read;
  while ((*read >= '0' && *read <= '9') || (base != 10 && std::isalnum(static_cast<unsigned char>(*read)))) ++read;
  // On ASCII text the wide reading and the narrow one agree; a key line takes this way.
  if (ascii) return std::strtol(text, end, base);
  std::u16string wide = ansi_to_wide(std::string(text, static_cast<std::size_t>(read - text)).c_str());
  std::wstring units(wide.begin(), wide.end());
  wchar_t* stop = nullptr;
  long value = std::wcstol(units.c_str(), &stop, base);
  *end = const_cast<char*>(text) + (stop - units.c_str());
  return value;
}

bool is_protocol_2_key_line(std::string_view line) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::string_view previous;
  while (!line.empty()) {
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    std::size_t stop = 0;
    while (stop < line.size() && !blank(line[stop])) ++stop;
    std::string_view field = line.substr(0, stop);
    if (field.starts_with("AAAA") &&
        (previous.starts_with("ssh-") || previous.starts_with("ecdsa-") || previous.starts_with("sk-")))
      return true;
    if (!field.empty()) previous = field;
    line.remove_prefix(stop);
  }
  return false;
}

bool for_each_key_line(std::FILE* file, const KeyLineVisitor& visit) {
  return for_each_key_line(file, [&](int, const BIGNUM* e, const BIGNUM* n, const char* comment) { visit(e, n, comment); });
}

bool for_each_key_line(std::FILE* file, const NumberedKeyLineVisitor& visit) {
  return for_each_key_line(file, visit, KeyLineReport{});
}

bool for_each_key_line(std::FILE* file, const NumberedKeyLineVisitor& visit, const KeyLineReport& report) {
  return for_each_key_line_fields(
      file, [&](const KeyLine& line) { visit(line.number, line.e, line.n, line.comment ? line.comment : line.host); },
      report);
}

bool for_each_key_line_fields(std::FILE* file, const KeyLineFieldsVisitor& visit, const KeyLineReport& report) {
  TextLines lines(file, key_line_max, TextLines::Zero::run_ends_text);
  std::string text;
  int line_number = 0;
  bool found = false;
  BignumPtr e = bn_new(), n = bn_new();
  auto pass_over = [&](PassedOver why) {
    if (report.passed_over) report.passed_over(line_number, why);
  };
  for (TextLines::Result result; (result = lines.next(text)) != TextLines::end;) {
    ++line_number;
    if (result == TextLines::too_long) {
      log_error(line_too_long_format, line_number, ansi_to_wide(text.c_str()).c_str());
      pass_over(PassedOver::too_long);
      continue;
    }
    if (text.find('\0') != std::string::npos) {
      pass_over(PassedOver::zero_byte);
      continue;
    }
    char* cp = text.data();
    while (*cp == ' ' || *cp == '\t') ++cp;
    if (*cp == '\0' || *cp == '#') continue;

    const char* leading_field = nullptr;
    char* end = nullptr;
    // A line that begins with a number is a key line that may be damaged further on.
    bool numbered = true;
    if (narrow_strtol(cp, &end, 10) == 0 || (*end != ' ' && *end != '\t')) {
      numbered = false;
      leading_field = cp;
      bool quoted = false;
      for (; *cp && (quoted || (*cp != ' ' && *cp != '\t')); ++cp) {
        if (cp[0] == '\\' && cp[1] == '"') ++cp;
        else if (*cp == '"') quoted = !quoted;
      }
      if (*cp == '\0') {
        pass_over(PassedOver::not_a_key_line);
        continue;
      }
      *cp++ = '\0';
    }
    std::uint32_t bits = 0;
    char* numbers = cp;
    if (!read_public_key_line(&cp, &bits, e.get(), n.get())) {
      if (report.passed_over) {
        // The leading field was cut off above; the protocol 2 test reads the line whole.
        if (leading_field != nullptr) numbers[-1] = ' ';
        std::string_view whole = leading_field != nullptr ? leading_field : numbers;
        bool digits_first = numbered || (*skip_blanks(numbers) >= '0' && *skip_blanks(numbers) <= '9');
        pass_over(is_protocol_2_key_line(whole) ? PassedOver::protocol_2_key
                  : digits_first                ? PassedOver::damaged_number
                                                : PassedOver::not_a_key_line);
      }
      continue;
    }
    found = true;
    visit(KeyLine{line_number, e.get(), n.get(), leading_field, *cp ? cp : nullptr});
  }
  if (lines.ended_at_zeros() && report.ended_at_zeros) report.ended_at_zeros(line_number);
  return found;
}

}  // namespace qvk
