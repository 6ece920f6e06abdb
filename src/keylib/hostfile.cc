#include "keylib/hostfile.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files.h"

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
  // BN_dec2bn stops at the first non-digit by itself, so the line needs no terminator
  // put into it, and stays unchanged whatever happens.
  int taken = BN_dec2bn(&value, p);
  if (taken == 0) return 0;
  *cursor = p + taken;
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
  return write_decimal(file, "%s %s\n", n, comment) ? 1 : 0;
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

}  // namespace qvk
