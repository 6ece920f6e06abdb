// SPDX-License-Identifier: BSD-2-Clause
// Reading files as a Linux user has them: lines are read as the original runtime's text
// mode gave them. Opening and saving are in platform/safe_path.h, which this includes.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/safe_path.h"
#include "platform/xmalloc.h"

namespace qvk {

// Opens a regular file as a stream; null and errno when it cannot be opened (as
// open_regular_file in platform/safe_path.h).
std::FILE* open_regular_stream(const char* path);

// Successive lines of a stream, without their line feed. A carriage return just before a
// line feed is dropped, and a last line without a line feed is still a line. The stream is
// read ahead in blocks: nothing else may read it meanwhile.
class TextLines {
 public:
  enum Result { line, too_long, end };
  static constexpr std::size_t unlimited = std::string::npos;

  enum class Zero { kept, run_ends_text };
  // With Zero::run_ends_text, this many zero bytes in a row end the stream where they begin:
  // a sparse file or a /proc file ends there at once. Fewer stay in their line.
  static constexpr std::size_t zero_run = 64 * 1024;

  TextLines(std::FILE* stream, std::size_t max_length, Zero zero = Zero::kept);
  // A line longer than max_length gives too_long with its first max_length bytes; the rest
  // of it is passed over. A read error ends the lines as the end of the file does.
  Result next(std::string& text);
  // Whether the lines ended at a run of zero bytes rather than at the end of the stream.
  bool ended_at_zeros() const { return at_zero_; }

 private:
  bool fill();

  std::FILE* stream_;
  std::size_t max_;
  Zero zero_;
  bool at_zero_ = false;
  std::size_t held_zeros_ = 0;  // zero bytes at the end of the last block, not yet handed out
  std::vector<char> block_;
  std::size_t filled_ = 0, pos_ = 0;
};

// The first line of the file at path (opened by open_option_file: a FIFO, /dev/fd/N too),
// without its line end, as a secret; an empty file gives the empty text. Null with errno when it cannot
// be read, EFBIG when it holds more than limit bytes, EILSEQ when the line holds a zero byte.
// Nothing read is left in memory outside the secure heap.
SecretText read_secret_line(const char* path, std::size_t limit);

// Writes all of data to fd, again after EINTR; false with errno (EIO for a write that took
// nothing) when it cannot. Safe in a signal handler.
bool write_all(int fd, const void* data, std::size_t length);

}  // namespace qvk
