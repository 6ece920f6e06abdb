// SPDX-License-Identifier: BSD-2-Clause
#include "audit/known_lists.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <cctype>

namespace qvk::audit {

bool read_known_primes(const std::string& path, std::vector<Mpz>& numbers, int& bad_line) {
  bad_line = 0;
  // A FIFO or device named by mistake is refused, not waited on.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  int error = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? ENOTSUP : 0;
  std::FILE* in = error == 0 ? fdopen(fd, "r") : nullptr;
  if (in == nullptr) {
    if (error == 0) error = errno;
    close(fd);
    errno = error;
    return false;
  }
  // Each line is judged as it is read and only its digits are kept: a line that cannot be a
  // number ends the reading at its first wrong byte, so a sparse file of zero bytes, or a long
  // comment, costs no memory.
  enum class Part { start, blanks, comment, digits, after_digits } part = Part::start;
  std::string digits;
  auto take_number = [&] {
    if (part != Part::digits && part != Part::after_digits) return true;
    Mpz n;
    if (mpz_set_str(n.get(), digits.c_str(), 16) != 0 || mpz_cmp_ui(n.get(), 1) <= 0) return false;
    numbers.push_back(std::move(n));
    return true;
  };
  int at = 1;
  bool good = true;
  errno = 0;
  for (int c; good && (c = getc_unlocked(in)) != EOF;) {
    if (c == '\n') {
      good = take_number();
      if (good) ++at, part = Part::start, digits.clear();
      continue;
    }
    const bool blank = std::isspace(c) != 0, hex = std::isxdigit(c) != 0;
    switch (part) {
      case Part::start:
        part = c == '#' ? Part::comment : hex ? Part::digits : Part::blanks;
        good = c == '#' || hex || blank;
        break;
      case Part::blanks: good = blank; break;
      case Part::comment: break;
      case Part::digits:
        if (blank) part = Part::after_digits;
        else good = hex;
        break;
      case Part::after_digits: good = blank; break;
    }
    if (good && part == Part::digits) digits += static_cast<char>(c);
  }
  if (good && !std::ferror(in)) good = take_number();  // the last line, without a line feed
  if (!good) bad_line = at;
  error = !good ? EINVAL : std::ferror(in) ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(in);
  errno = error;
  return error == 0;
}

BlockHash block_hash(const Mpz& n) {
  std::vector<unsigned char> bytes((mpz_sizeinbase(n.get(), 2) + 7) / 8);
  std::size_t size = 0;
  if (mpz_sgn(n.get()) != 0) mpz_export(bytes.data(), &size, 1, 1, 0, 0, n.get());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  BlockHash hash{};
  if (EVP_Digest(bytes.data(), size, digest, &length, EVP_sha256(), nullptr) == 1 && length >= hash.size())
    std::memcpy(hash.data(), digest, hash.size());
  return hash;
}

namespace {

constexpr std::size_t record_size = 16;

bool read_at(int fd, void* to, std::size_t size, std::uint64_t at) {
  auto* bytes = static_cast<unsigned char*>(to);
  while (size > 0) {
    ssize_t got = pread(fd, bytes, size, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // shrunk meanwhile
    bytes += got, size -= static_cast<std::size_t>(got), at += static_cast<std::uint64_t>(got);
  }
  return true;
}

}  // namespace

std::optional<Blocklist> Blocklist::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  int error = fstat(fd, &st) != 0                    ? errno
              : S_ISDIR(st.st_mode)                    ? EISDIR
              : !S_ISREG(st.st_mode)                   ? ENOTSUP
              : st.st_size % record_size != 0          ? EINVAL
                                                       : 0;
  if (error != 0) {
    close(fd);
    errno = error;
    return std::nullopt;
  }
  Blocklist list(fd, static_cast<std::uint64_t>(st.st_size) / record_size);
  list.sample_.resize((list.records_ + step - 1) / step);
  for (std::uint64_t b = 0; b < list.sample_.size(); ++b) {
    unsigned char record[record_size];
    if (!read_at(fd, record, record_size, b * step * record_size)) {
      errno = EIO;
      return std::nullopt;
    }
    std::memcpy(list.sample_[b].data(), record, sizeof(BlockHash));
    if (b > 0 && list.sample_[b] < list.sample_[b - 1]) {
      errno = EINVAL;
      return std::nullopt;
    }
  }
  return list;
}

Blocklist::Blocklist(Blocklist&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), records_(other.records_), sample_(std::move(other.sample_)) {}

Blocklist::~Blocklist() {
  if (fd_ >= 0) close(fd_);
}

std::optional<unsigned> Blocklist::find(const BlockHash& hash) const {
  // The last block that starts at or below the hash.
  auto above = std::upper_bound(sample_.begin(), sample_.end(), hash);
  if (above == sample_.begin()) return std::nullopt;
  std::uint64_t block = static_cast<std::uint64_t>(above - sample_.begin()) - 1;
  std::uint64_t first = block * step, count = std::min(step, records_ - first);
  unsigned char records[step * record_size];
  if (!read_at(fd_, records, count * record_size, first * record_size)) return std::nullopt;
  // Records in ascending order: a binary search of the block.
  std::uint64_t low = 0, high = count;
  while (low < high) {
    std::uint64_t mid = (low + high) / 2;
    int order = std::memcmp(records + mid * record_size, hash.data(), hash.size());
    if (order == 0) return records[mid * record_size + hash.size()];
    if (order < 0) low = mid + 1;
    else high = mid;
  }
  return std::nullopt;
}

}  // namespace qvk::audit
