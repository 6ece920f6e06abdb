// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/xmalloc.h"

namespace qvk {
namespace {

TEST(Strlcpy, CutsAndReportsSourceLength) {
  char buf[8];
  // The filler shows which bytes were written. With size 3, "he" and its terminator take bytes 0
  // to 2 and byte 3 keeps its '#'. The result 5 is not below 3, which tells the caller that the
  // text was cut.
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(strlcpy(buf, "hello", 3), 5u);
  EXPECT_STREQ(buf, "he");
  EXPECT_EQ(buf[3], '#');

  std::memset(buf, '#', sizeof buf);
  // With size 0 not even a terminator is written.
  EXPECT_EQ(strlcpy(buf, "hello", 0), 5u);
  EXPECT_EQ(buf[0], '#');

  EXPECT_EQ(strlcpy(buf, "hello", sizeof buf), 5u);
  EXPECT_STREQ(buf, "hello");
}

TEST(Strlcat, AppendsWithinSize) {
  char buf[8] = "ab";
  // Fills only the bytes after the terminator at index 2. Size 4 then leaves room for 'c' and a
  // new terminator, while the result is the full length wanted, 2 + 3 = 5.
  std::memset(buf + 3, '#', 5);
  EXPECT_EQ(strlcat(buf, "cde", 4), 5u);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(buf[4], '#');

  char full[8] = "id";
  EXPECT_EQ(strlcat(full, ".pub", sizeof full), 6u);
  EXPECT_STREQ(full, "id.pub");
}

TEST(Strlcat, UnterminatedDestinationIsLeftAlone) {
  char buf[4] = {'w', 'x', 'y', 'z'};
  // No terminator lies within the 4 bytes, so the size itself counts as the length: 4 + 3 = 7.
  EXPECT_EQ(strlcat(buf, "abc", 4), 7u);
  EXPECT_EQ(std::string(buf, 4), "wxyz");
}

TEST(Xstrdup, CopiesIncludingEmptyText) {
  char* empty = xstrdup("");
  EXPECT_STREQ(empty, "");
  // Even empty text gets a block of its own, which must be freed; xfree ends the program on null.
  xfree(empty);
  char* copy = xstrdup("secret");
  EXPECT_STREQ(copy, "secret");
  xfree(copy);
}

TEST(Xrealloc, KeepsContents) {
  auto* block = static_cast<char*>(xmalloc(4));
  std::memcpy(block, "abc", 4);
  block = static_cast<char*>(xrealloc(block, 4096));
  EXPECT_STREQ(block, "abc");
  xfree(block);
}

using MemoryDeathTest = testing::Test;

TEST_F(MemoryDeathTest, NullBlocksAreFatal) {
  EXPECT_EXIT(xfree(nullptr), testing::ExitedWithCode(1), "xfree: NULL pointer given as argument");
  // Unlike realloc, xrealloc does not treat null as a request for a new block.
  EXPECT_EXIT(xrealloc(nullptr, 16), testing::ExitedWithCode(1), "xrealloc: NULL pointer given as argument");
}

TEST_F(MemoryDeathTest, ExhaustionIsFatal) {
  EXPECT_EXIT(xmalloc(static_cast<std::size_t>(-1) / 2), testing::ExitedWithCode(1),
              "xmalloc: out of memory \\(allocating -?[0-9]+ bytes\\)");
}

}  // namespace
}  // namespace qvk
