// SPDX-License-Identifier: BSD-2-Clause
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "support/files.h"

namespace qvk {
namespace {

namespace fs = std::filesystem;

class Files : public testing::Test {
 protected:
  fs::path at(const std::string& name) const { return dir_ / name; }

  // Has to be declared before dir_, which is bound to its path: members are initialized in the
  // order of their declaration.
  TempFolder folder_;
  const fs::path& dir_ = folder_.path();
};

TEST_F(Files, RegularStreamReadsTheFile) {
  write_file(at("f"), "one\ntwo\n");
  std::FILE* stream = open_regular_stream(at("f").c_str());
  ASSERT_NE(stream, nullptr);
  char line[16];
  ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
  EXPECT_STREQ(line, "one\n");
  std::fclose(stream);
  errno = 0;
  // A folder has to be refused at opening: with glibc a plain fopen for reading would succeed and
  // only the first read would fail.
  EXPECT_EQ(open_regular_stream(dir_.c_str()), nullptr);
  EXPECT_EQ(errno, EISDIR);
}

// --- TextLines ---

using Lines = std::vector<std::pair<TextLines::Result, std::string>>;
// Short names for the two results, which keep the tables below readable.
constexpr auto line = TextLines::line;
constexpr auto too_long = TextLines::too_long;

Lines read_lines(const std::string& content, std::size_t max) {
  std::string copy = content + '\0';  // fmemopen wants a buffer even for no input
  // The size leaves out the added zero, so the stream holds exactly the content.
  std::FILE* stream = fmemopen(copy.data(), content.size(), "r");
  EXPECT_NE(stream, nullptr);
  Lines out;
  TextLines lines(stream, max);
  std::string text;
  // A line that is too long does not end the loop: it is recorded with its cut text and reading
  // goes on with the next line.
  for (TextLines::Result r; (r = lines.next(text)) != TextLines::end;) out.emplace_back(r, text);
  std::fclose(stream);
  return out;
}

// A carriage return goes only together with the line feed right after it, and does not count
// towards the limit: with a limit of 4, "abcd\r\n" is a line, while "abcd\rx" is too long because
// its carriage return is content. Of an overlong line the first max bytes are given and the rest
// is skipped up to its line feed.
TEST(TextLinesRead, AsTheTextModeOfTheOriginalRuntime) {
  struct Case {
    const char* name;
    // A std::string, since a C string would end at the zero bytes some cases contain.
    std::string content;
    std::size_t max;
    Lines expected;
  } cases[] = {
      {"line feeds", "one\ntwo\n\nfour\n", 80, {{line, "one"}, {line, "two"}, {line, ""}, {line, "four"}}},
      {"carriage return before each line feed", "one\r\ntwo\r\n\r\nfour\r\n", 80,
       {{line, "one"}, {line, "two"}, {line, ""}, {line, "four"}}},
      {"last line without line feed", "one\ntwo", 80, {{line, "one"}, {line, "two"}}},
      {"carriage returns elsewhere stay", "a\rb\n\r\r\nend\r", 80, {{line, "a\rb"}, {line, "\r"}, {line, "end\r"}}},
      {"zero bytes stay", std::string("a\0b\n", 4), 80, {{line, std::string("a\0b", 3)}}},
      {"empty input", "", 80, {}},
      {"at the limit", "abcd\nabcd\r\nabcd", 4, {{line, "abcd"}, {line, "abcd"}, {line, "abcd"}}},
      {"one over the limit", "abcde\nok\nabcd\rx\nabcde", 4,
       {{too_long, "abcd"}, {line, "ok"}, {too_long, "abcd"}, {too_long, "abcd"}}},
      {"carriage return over the limit without a line feed", "abcd\r", 4, {{too_long, "abcd"}}},
      {"far over the limit", std::string(10000, 'x') + "\r\nnext\r\n", 4, {{too_long, "xxxx"}, {line, "next"}}},
      {"no limit", std::string(20000, 'y') + "\r\n", TextLines::unlimited, {{line, std::string(20000, 'y')}}},
      // The stream is read in blocks of 64 KiB: a line end split between two of them.
      {"carriage return and line feed in two blocks", std::string(65535, 'a') + "\r\nb\n", TextLines::unlimited,
       {{line, std::string(65535, 'a')}, {line, "b"}}},
      {"too long across two blocks", "ok\n" + std::string(70000, 'z') + "\nnext", 16383,
       {{line, "ok"}, {too_long, std::string(16383, 'z')}, {line, "next"}}},
  };
  // In the case of the split line end, 65535 letters and the carriage return fill the first 65536
  // bytes exactly, so the line feed is the first byte of the second block.
  for (const Case& c : cases) EXPECT_EQ(read_lines(c.content, c.max), c.expected) << c.name;
}

// Zero bytes stay in their line; a run of 64 KiB of them ends the text where it begins, also
// when the run starts in one block and ends in the next.
TEST(TextLinesRead, ARunOfZeroBytesEndsTheText) {
  const std::size_t run = 64 * 1024;
  const std::string zero(1, '\0');
  struct Case {
    const char* name;
    std::string content;
    Lines expected;
    bool at_zeros;
  } cases[] = {
      {"zero at the start", zero + "one\n", {{line, zero + "one"}}, false},
      {"zero inside a line", "one\ntw" + zero + "o\nthree\n", {{line, "one"}, {line, "tw" + zero + "o"}, {line, "three"}},
       false},
      {"zero after a carriage return", "one\r" + zero, {{line, "one\r" + zero}}, false},
      {"one zero short of a run", "a\n" + std::string(run - 1, '\0') + "\nb\n",
       {{line, "a"}, {too_long, std::string(16383, '\0')}, {line, "b"}}, false},
      {"a run after a line", "one\ntwo\n" + std::string(run, '\0') + "three\n", {{line, "one"}, {line, "two"}}, true},
      {"a run at the start", std::string(run + 10, '\0') + "one\n", {}, true},
      {"a run across two blocks", std::string(60000, 'a') + "\nb" + std::string(run, '\0') + "c\n",
       {{too_long, std::string(16383, 'a')}, {line, "b"}}, true},
      {"zeros at the end, no run", "a\nb" + std::string(100, '\0'), {{line, "a"}, {line, "b" + std::string(100, '\0')}},
       false},
      {"zeros in runs broken by text", std::string(run / 2, '\0') + "x" + std::string(run / 2, '\0') + "\ny\n",
       {{too_long, std::string(16383, '\0')}, {line, "y"}}, false},
      {"no zero", "one\ntwo", {{line, "one"}, {line, "two"}}, false},
  };
  for (const Case& c : cases) {
    std::string copy = c.content;
    std::FILE* stream = fmemopen(copy.data(), copy.size(), "r");
    ASSERT_NE(stream, nullptr);
    Lines out;
    TextLines lines(stream, 16383, TextLines::Zero::run_ends_text);
    std::string text;
    for (TextLines::Result r; (r = lines.next(text)) != TextLines::end;) out.emplace_back(r, text);
    EXPECT_EQ(lines.ended_at_zeros(), c.at_zeros) << c.name;
    std::fclose(stream);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qvk
