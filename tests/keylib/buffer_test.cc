// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "keylib/bufaux.h"
#include "keylib/buffer.h"
#include "platform/xmalloc.h"
#include "support.h"

namespace qvk {
namespace {

using test::Bytes;
using test::from_hex;

// These tests cover the growing byte buffer and the functions that put integers, big numbers and
// strings into it and take them out. Bytes are appended at write_pos and read from read_pos, and
// the tests follow both offsets and the capacity. Good input is checked against byte strings
// written out by hand. Input that is too short or too long ends the process with status 1, so
// those tests run it in a child and match the message.
constexpr const char* short_read = "buffer_get trying to get more bytes than in buffer";

// Copies only the unread bytes, from the read position to the end of the content, and consumes
// nothing.
Bytes content(const Buffer& b) { return Bytes(buffer_ptr(b), buffer_ptr(b) + buffer_len(b)); }

// A buffer holding exactly the given bytes.
struct Filled {
  Buffer b;
  explicit Filled(const Bytes& bytes) {
    buffer_init(b);
    buffer_append(b, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  }
  ~Filled() { buffer_free(b); }
};

TEST(Buffer, NewBufferHoldsNothingAndZeroByteReadsSucceed) {
  Buffer b;
  buffer_init(b);
  EXPECT_EQ(b.capacity, 4096u);
  EXPECT_EQ(buffer_len(b), 0u);
  // A marker value: a read of zero bytes must leave the destination alone, even on an empty
  // buffer.
  unsigned char untouched = 7;
  buffer_get(b, &untouched, 0);
  buffer_consume(b, 0);
  EXPECT_EQ(untouched, 7);
  EXPECT_EQ(b.read_pos, 0u);
  buffer_free(b);
}

// Appends `first` bytes, consumes `consumed`, then asks for `second` more.
struct SpaceCase {
  const char* name;
  std::uint32_t first, consumed, second;
  // The state expected after the second request: the buffer's size and both offsets.
  std::uint32_t capacity, read_pos, write_pos;
};

TEST(Buffer, AppendSpaceGrowsOrCompactsOnlyAsDocumented) {
  // A request fits only if the write position stays below the capacity: 4000 + 95 = 4095 does,
  // 4096 doesn't. Otherwise, with more than half the capacity read, the unread bytes move to the
  // front: 1000 left + 200 = 1200. Exactly 2048 read isn't more than half, so the buffer grows to
  // 4096 + 200 + 32768 = 37064 and read_pos stays. Once everything is read, both offsets restart
  // at 0.
  const SpaceCase cases[] = {
      {"fits", 100, 0, 200, 4096, 0, 300},
      {"one byte short of capacity fits", 4000, 0, 95, 4096, 0, 4095},
      {"reaching capacity exactly grows by the request plus 32 KiB", 4000, 0, 96, 4096 + 96 + 32768, 0, 4096},
      {"more than half read compacts instead", 4000, 3000, 200, 4096, 0, 1200},
      {"exactly half read still grows", 4000, 2048, 200, 4096 + 200 + 32768, 2048, 4200},
      {"all read starts again at offset 0", 4000, 4000, 4000, 4096, 0, 4000},
      {"a new buffer asked for 4096 grows at once", 0, 0, 4096, 4096 + 4096 + 32768, 0, 4096},
  };
  for (const SpaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer b;
    buffer_init(b);
    Bytes expected;
    // Neighbouring bytes differ and the pattern repeats only after 256, so content moved to a
    // wrong offset shows up in the comparison.
    for (std::uint32_t i = 0; i < c.first; ++i) expected.push_back(static_cast<unsigned char>(i * 7));
    buffer_append(b, expected.data(), c.first);
    buffer_consume(b, c.consumed);
    expected.erase(expected.begin(), expected.begin() + c.consumed);
    unsigned char* space = buffer_append_space(b, c.second);
    std::memset(space, 0xAA, c.second);
    expected.insert(expected.end(), c.second, 0xAA);
    EXPECT_EQ(b.capacity, c.capacity);
    EXPECT_EQ(b.read_pos, c.read_pos);
    EXPECT_EQ(b.write_pos, c.write_pos);
    // The returned pointer is the start of the new space, not its end. In the compacting case that
    // is offset 1200 - 200 = 1000.
    EXPECT_EQ(space, b.data + c.write_pos - c.second);
    EXPECT_EQ(content(b), expected);
    buffer_free(b);
  }
}

TEST(BufferDeathTest, ReadingPastTheContentIsFatal) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::function<void(Buffer&)> read;
  };
  unsigned char sink[16];
  // Each reader must end in the same message, also when the shortage lies in a later part: the
  // string's length 5 can be read, but only four bytes follow.
  const Case cases[] = {
      {"get from empty", {}, [&](Buffer& b) { buffer_get(b, sink, 1); }},
      {"consume from empty", {}, [](Buffer& b) { buffer_consume(b, 1); }},
      {"get one more than there", {1, 2, 3, 4}, [&](Buffer& b) { buffer_get(b, sink, 5); }},
      {"char from empty", {}, [](Buffer& b) { buffer_get_char(b); }},
      {"int from three bytes", {0, 0, 1}, [](Buffer& b) { buffer_get_int(b); }},
      {"string shorter than its length", from_hex("0000000561626364"), [](Buffer& b) { buffer_get_string(b, nullptr); }},
      {"bignum without its count", {0}, [](Buffer& b) { buffer_get_bignum(b, BN_new()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          Filled f(c.bytes);
          c.read(f.b);
        },
        testing::ExitedWithCode(1), short_read);
  }
}

TEST(Bufaux, IntegersAndBytesAreBigEndian) {
  Filled f(from_hex("00000100ff"));
  EXPECT_EQ(buffer_get_int(f.b), 256u);
  // The byte ff comes back as 255, so it isn't sign-extended to -1.
  EXPECT_EQ(buffer_get_char(f.b), 255);
  buffer_put_int(f.b, 0x01020304);
  buffer_put_char(f.b, 0x1FE);  // only the low 8 bits
  EXPECT_EQ(content(f.b), from_hex("01020304fe"));
}

TEST(Bufaux, BignumEncodingsAndTheirRoundTrip) {
  struct Case {
    const char* hex;
    const char* encoded;  // by hand: 16-bit bit count, then the magnitude
  };
  // The magnitude takes (bits + 7) / 8 bytes. Hex 100 has 9 bits and so needs 2 bytes; the last
  // value has 73 bits, 0x49, and needs 10. Zero is a bit count alone.
  const Case cases[] = {
      {"0", "0000"},     {"23", "000623"},         {"-23", "000623"},  // the sign is not stored
      {"80", "000880"},  {"100", "00090100"},       {"ffff", "0010ffff"},
      {"1000000000000000000", "004901000000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    BignumPtr value = test::bn_hex(c.hex);
    Filled f({});
    buffer_put_bignum(f.b, value.get());
    Bytes expected = from_hex(c.encoded);
    EXPECT_EQ(content(f.b), expected);
    BignumPtr back = bn_new();
    // The return value counts the two length bytes as well as the magnitude.
    EXPECT_EQ(buffer_get_bignum(f.b, back.get()), static_cast<int>(expected.size()));
    // Since the sign is lost in the encoding, -23 comes back as 23 and the original is made
    // positive before comparing.
    BN_set_negative(value.get(), 0);
    EXPECT_TRUE(test::same(back.get(), value.get()));
    EXPECT_EQ(buffer_len(f.b), 0u);
  }
}

TEST(Bufaux, StringsKeepZeroBytesAndGetATerminator) {
  Filled f({});
  buffer_put_string(f.b, "ab\0c", 4);
  EXPECT_EQ(content(f.b), from_hex("0000000461620063"));
  std::uint32_t length = 0;
  char* text = buffer_get_string(f.b, &length);
  EXPECT_EQ(length, 4u);
  // Compares five bytes, the four stored and the added terminator. A string comparison would stop
  // at the zero after "ab".
  EXPECT_EQ(std::memcmp(text, "ab\0c\0", 5), 0);
  xfree(text);
}

TEST(Bufaux, StringOfTheLimitLengthIsAccepted) {
  Bytes big(262144, 'x');
  Filled f({});
  buffer_put_string(f.b, big.data(), static_cast<std::uint32_t>(big.size()));
  std::uint32_t length = 0;
  char* text = buffer_get_string(f.b, &length);
  EXPECT_EQ(length, 262144u);
  EXPECT_EQ(text[262143], 'x');
  EXPECT_EQ(text[262144], '\0');
  xfree(text);
}

TEST(BufauxDeathTest, StringLengthOverTheLimitIsFatal) {
  // All 262145 bytes are really there, so only the limit can stop this read, not a lack of
  // content.
  EXPECT_EXIT(
      {
        Bytes bytes = from_hex("00040001");
        bytes.resize(4 + 262145, 'x');
        Filled f(bytes);
        buffer_get_string(f.b, nullptr);
      },
      testing::ExitedWithCode(1), "Received packet with bad string length 262145");
  // The length is printed as a signed number, hence the minus sign. No text follows it, so the
  // limit has to be checked before the content is read.
  EXPECT_EXIT(
      {
        Filled f(from_hex("80000000"));
        buffer_get_string(f.b, nullptr);
      },
      testing::ExitedWithCode(1), "Received packet with bad string length -2147483648");
}

TEST(BufauxDeathTest, BignumLongerThanTheContentIsFatal) {
  // The message isn't the one from buffer_get: the number's size, 256 / 8 = 32 bytes, is compared
  // with the content first.
  EXPECT_EXIT(
      {
        Filled f(from_hex("0100aabbccdd"));  // 256 bits promised, 4 bytes there
        BignumPtr value = bn_new();
        buffer_get_bignum(f.b, value.get());
      },
      testing::ExitedWithCode(1), "buffer_get_bignum: input buffer too small");
}

}  // namespace
}  // namespace qvk
