// SPDX-License-Identifier: BSD-2-Clause
#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qvk {

// Reads text from files and streams in blocks and cuts it into lines, and writes whole buffers to
// a descriptor. A secret's first line is gathered in buffers from secure_xmalloc and handed out as
// its own copy. For ordinary text, next() takes lines out of a shared block and calls fill() when
// that block is used up; fill() also decides whether zero bytes are text or the end. Failures
// outside TextLines are told through errno.
bool write_all(int fd, const void* data, std::size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (length > 0) {
    ssize_t w = write(fd, bytes, length);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    bytes += w;
    length -= static_cast<std::size_t>(w);
  }
  return true;
}

std::FILE* open_regular_stream(const char* path) {
  int fd = open_regular_file(path);
  if (fd < 0) return nullptr;
  std::FILE* stream = fdopen(fd, "r");
  if (stream == nullptr) {
    // close may change errno, and the caller needs the one fdopen set.
    int error = errno;
    close(fd);
    errno = error;
  }
  return stream;
}

SecretText read_secret_line(const char* path, std::size_t limit) {
  int fd = open_option_file(path);
  if (fd < 0) return nullptr;
  // The line grows in secure memory; a block read is wiped once its line part is copied.
  constexpr std::size_t block_size = 4096;
  char* block = static_cast<char*>(secure_xmalloc(block_size));
  std::size_t capacity = 256, length = 0, total = 0;
  char* line = static_cast<char*>(secure_xmalloc(capacity));
  bool line_ended = false;
  int error = 0;
  for (;;) {
    ssize_t got = read(fd, block, block_size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    // Counted even after the line has ended, so limit bounds the whole file and not just its first
    // line.
    total += static_cast<std::size_t>(got);
    if (total > limit) {
      error = EFBIG;
      break;
    }
    if (line_ended) continue;
    std::size_t take = static_cast<std::size_t>(got);
    if (const void* feed = std::memchr(block, '\n', take)) {
      take = static_cast<std::size_t>(static_cast<const char*>(feed) - block);
      line_ended = true;
    }
    if (length + take + 1 > capacity) {
      // Doubling keeps the copies few; the second term covers a block larger than that. From 256,
      // a first block of 4096 bytes without a line feed gives 4097, the last byte being for the
      // terminator.
      std::size_t larger = std::max(capacity * 2, length + take + 1);
      char* grown = static_cast<char*>(secure_xmalloc(larger));
      std::memcpy(grown, line, length);
      secure_xfree(line, capacity);
      line = grown;
      capacity = larger;
    }
    std::memcpy(line + length, block, take);
    length += take;
  }
  close(fd);
  secure_xfree(block, block_size);
  if (error == 0 && line_ended && length > 0 && line[length - 1] == '\r') --length;
  // Looked for before the copy, since secure_xstrdup takes a C string and would cut the line short
  // there.
  if (error == 0 && std::memchr(line, '\0', length) != nullptr) error = EILSEQ;
  line[length] = '\0';
  SecretText text(error == 0 ? secure_xstrdup(line) : nullptr);
  secure_xfree(line, capacity);
  // Set last, as the calls above may change errno; it is 0 after success, so an empty line differs
  // from a failure by its non-null text.
  errno = error;
  return text;
}

TextLines::TextLines(std::FILE* stream, std::size_t max_length, Zero zero)
    : stream_(stream), max_(max_length), zero_(zero) {}

bool TextLines::fill() {
  constexpr std::size_t block_size = 64 * 1024;
  pos_ = 0;
  filled_ = 0;
  for (;;) {
    if (at_zero_) return false;
    // Zero bytes that ended the block before are held back until it is known whether they
    // begin a run: they come first now.
    std::size_t carried = held_zeros_;
    held_zeros_ = 0;
    block_.resize(carried + block_size);
    std::memset(block_.data(), 0, carried);
    std::size_t got = std::fread(block_.data() + carried, 1, block_size, stream_);
    filled_ = carried + got;
    // At the end of the stream, zeros still held back were too few for a run and go out as text;
    // the call after that finds none and returns false.
    if (zero_ == Zero::kept || got == 0) return filled_ > 0;
    const char* data = block_.data();
    std::size_t zeros = carried;  // in a row, up to at
    for (std::size_t at = carried; at < filled_;) {
      // Text is looked at only where a zero byte is.
      if (zeros == 0) {
        const void* zero = std::memchr(data + at, '\0', filled_ - at);
        if (zero == nullptr) break;
        at = static_cast<std::size_t>(static_cast<const char*>(zero) - data);
      }
      while (at < filled_ && data[at] == '\0' && zeros < zero_run) ++at, ++zeros;
      if (zeros == zero_run) {
        // The run may have begun in an earlier block: with 10 zeros carried, 65526 more complete
        // it, and filled_ becomes 0.
        filled_ = at - zero_run;
        at_zero_ = true;
        return filled_ > 0;
      }
      if (at < filled_) zeros = 0;
    }
    held_zeros_ = zeros;
    filled_ -= zeros;
    if (filled_ > 0) return true;
  }
}

TextLines::Result TextLines::next(std::string& text) {
  text.clear();
  bool any = false, ended = false, overflow = false;
  while (!ended && (pos_ < filled_ || fill())) {
    any = true;
    const char* start = block_.data() + pos_;
    std::size_t available = filled_ - pos_;
    const void* line_feed = std::memchr(start, '\n', available);
    std::size_t length = line_feed ? static_cast<std::size_t>(static_cast<const char*>(line_feed) - start) : available;
    // One byte over the limit is kept: it may be the carriage return of the line end.
    std::size_t room = max_ == unlimited ? length : text.size() > max_ ? 0 : max_ + 1 - text.size();
    text.append(start, std::min(length, room));
    overflow = overflow || length > room;
    pos_ += line_feed ? length + 1 : length;
    ended = line_feed != nullptr;
  }
  if (!any) return end;
  if (ended && !overflow && !text.empty() && text.back() == '\r') text.pop_back();
  if (overflow || text.size() > max_) {
    text.resize(max_);
    return too_long;
  }
  return line;
}

}  // namespace qvk
