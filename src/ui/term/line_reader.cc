// SPDX-License-Identifier: BSD-2-Clause
#include "ui/term/line_reader.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/text.h"

namespace qvk::ui {

LineReader::~LineReader() { OPENSSL_cleanse(buffer_, sizeof buffer_); }

bool LineReader::fill() {
  OPENSSL_cleanse(buffer_, sizeof buffer_);
  start_ = end_ = 0;
  for (;;) {
    ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
    if (n > 0) {
      end_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    at_end_ = true;
    return false;
  }
}

bool LineReader::read_line(Line& line, std::size_t& length) {
  length = 0;
  bool any = false;
  cut_ = false;
  for (;;) {
    if (start_ == end_ && (at_end_ || !fill())) break;
    any = true;
    char* begin = buffer_ + start_;
    char* stop = static_cast<char*>(std::memchr(begin, '\n', end_ - start_));
    std::size_t piece = static_cast<std::size_t>((stop ? stop : buffer_ + end_) - begin);
    std::size_t used = piece + (stop ? 1 : 0);
    // A carriage return before the line feed, as a file made on Windows has it, is no part
    // of the line; it may have come at the end of the read before.
    if (stop && piece > 0 && begin[piece - 1] == '\r') --piece;
    else if (stop && piece == 0 && length > 0 && !cut_ && line[length - 1] == '\r') --length;
    std::size_t take = std::min(piece, kept - length);
    std::memcpy(line + length, begin, take);
    length += take;
    cut_ = cut_ || take < piece;
    OPENSSL_cleanse(begin, used);
    start_ += used;
    if (stop) break;
  }
  // A cut through a character would make the kept part invalid text.
  if (cut_) length = utf8_whole_length(line, length);
  line[length] = '\0';
  return any;
}

}  // namespace qvk::ui
