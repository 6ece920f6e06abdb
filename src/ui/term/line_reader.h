// SPDX-License-Identifier: BSD-2-Clause
// Lines of input through a buffer of its own: of several lines piped at once, what was read
// past one line waits for the next read. Every byte is wiped once handed on.
#pragma once

#include <cstddef>

namespace qvk::ui {

class LineReader {
 public:
  // Bytes kept of one line; the rest of a longer line is read and dropped (cut() tells).
  // Enough for the 1023 UTF-16 units of a comment, in any UTF-8.
  static constexpr std::size_t kept = 4096;
  using Line = char[kept + 1];

  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // One line without its line feed (nor a carriage return before it), terminated, its length in length (zero bytes count).
  // A last line without a line feed is a line too. False at the end of input, or when
  // reading fails.
  bool read_line(Line& line, std::size_t& length);
  // Whether the latest line was longer than kept, and so cut.
  bool cut() const { return cut_; }

 private:
  bool fill();

  int fd_;
  char buffer_[4096];
  std::size_t start_ = 0, end_ = 0;
  bool at_end_ = false;
  bool cut_ = false;
};

}  // namespace qvk::ui
