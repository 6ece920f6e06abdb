// SPDX-License-Identifier: BSD-2-Clause
#include "platform/files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qvk {

// Writes a buffer whole to a descriptor, opens regular files as streams and splits a stream into
// lines. A short write just goes round the loop again with what is left. For lines, next() takes
// bytes from a block that fill() reloads once it is used up, so one line may be pieced together
// from several blocks.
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
    // close may change errno, and the caller needs the one from fdopen.
    int error = errno;
    close(fd);
    errno = error;
  }
  return stream;
}

TextLines::TextLines(std::FILE* stream, std::size_t max_length, Zero zero)
    : stream_(stream), max_(max_length), zero_(zero), block_(64 * 1024) {}

bool TextLines::fill() {
  if (at_zero_) return false;
  filled_ = std::fread(block_.data(), 1, block_.size(), stream_);
  pos_ = 0;
  if (zero_ == Zero::ends_text) {
    // What comes after a zero byte is not text: a sparse file or a /proc file ends here.
    if (const void* zero = std::memchr(block_.data(), '\0', filled_)) {
      filled_ = static_cast<std::size_t>(static_cast<const char*>(zero) - block_.data());
      at_zero_ = true;
    }
  }
  return filled_ > 0;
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
  // An empty line still sets any, so "\n" gives line with empty text, not end.
  if (!any) return end;
  // This comes before the length check: with max_ 3, "abc\r\n" is a whole line, but "abcd\n" is
  // too long. Without a line feed the carriage return stays and counts.
  if (ended && !overflow && !text.empty() && text.back() == '\r') text.pop_back();
  if (overflow || text.size() > max_) {
    text.resize(max_);
    return too_long;
  }
  return line;
}

}  // namespace qvk
