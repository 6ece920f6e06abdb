// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "keylib/authfile.h"
#include "keylib/hostfile.h"
#include "platform/xmalloc.h"
#include "support.h"
#include "support/child.h"
#include "support/control_characters.h"
#include "support/identity_reference.h"

namespace qvk {
namespace {

// Checks the text form of a public key, a line of bit count, decimal exponent, decimal modulus and
// comment, from single numbers up to whole files. The readers move a cursor through a mutable
// line; the writer's output is fed back into them. Saving is tested in a temporary folder by the
// bytes, the mode and the names left there, and the last test runs the callbacks for keys found
// and lines passed over. The helper here copies OpenSSL's string before freeing it, so callers own
// plain text.
std::string decimal(const BIGNUM* value) {
  char* text = BN_bn2dec(value);
  std::string out = text;
  OPENSSL_free(text);
  return out;
}

// In rows with ok false the other expectations are not looked at, since a failed read is checked
// against the starting values instead.
struct LineCase {
  const char* line;
  bool ok;
  std::uint32_t bits;
  const char* e;
  const char* n;
  const char* rest;  // where the cursor is left on success
};

TEST(PublicKeyLine, ReadsFieldsAndLeavesTheLineAsItWas) {
  // Leading zeros do not mean octal: "0100 007 011" has to give 100, 7 and 11, where base 8 would
  // give 64, 7 and 9.
  const LineCase cases[] = {
      {"  1024\t35 221 my key", true, 1024, "35", "221", "my key"},
      {"1024 35 221", true, 1024, "35", "221", ""},
      {"1024 35 221 \t", true, 1024, "35", "221", ""},
      {"0100 007 011", true, 100, "7", "11", ""},
      {"1024\t\t35\t221\tc\n", true, 1024, "35", "221", "c\n"},
      {"4294967297 35 221", true, 1, "35", "221", ""},  // the count wraps at 32 bits
      {"1024 35", false, 0, "", "", ""},
      {"1024 -35 221", false, 0, "", "", ""},
      {"1024 35 +221", false, 0, "", "", ""},
      {"x 1024 35 221", false, 0, "", "", ""},
      {"1024 35x221", false, 0, "", "", ""},
      {"", false, 0, "", "", ""},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    // The reader takes a char**, so it gets a writable copy; comparing that copy with the literal
    // afterwards shows any byte changed during parsing and not put back.
    std::string line = c.line;
    char* cursor = line.data();
    // A value that no row expects, so the failure branch can tell an untouched bit count from one
    // that was stored before a later field failed.
    std::uint32_t bits = 0xDEADBEEF;
    BignumPtr e = bn_new(), n = bn_new();
    int result = read_public_key_line(&cursor, &bits, e.get(), n.get());
    EXPECT_EQ(line, c.line);
    if (c.ok) {
      ASSERT_EQ(result, 1);
      EXPECT_EQ(bits, c.bits);
      EXPECT_EQ(decimal(e.get()), c.e);
      EXPECT_EQ(decimal(n.get()), c.n);
      EXPECT_STREQ(cursor, c.rest);
    } else {
      EXPECT_EQ(result, 0);
      // Failure is all or nothing for the cursor: "1024 35" has two good numbers before the
      // modulus is found missing, yet the cursor must be back at the start of the line.
      EXPECT_EQ(cursor, line.data());
      EXPECT_EQ(bits, 0xDEADBEEF);
    }
  }
}

TEST(PublicKeyLine, DecimalParserStopsAfterTheDigits) {
  std::string text = " \t123abc";
  char* cursor = text.data();
  BignumPtr value = bn_new();
  ASSERT_EQ(parse_decimal_bignum(&cursor, value.get()), 1);
  EXPECT_EQ(decimal(value.get()), "123");
  EXPECT_STREQ(cursor, "abc");
  // The cursor now stands on "abc", so a second call finds no digit: it must return 0 and leave
  // the cursor where it is.
  EXPECT_EQ(parse_decimal_bignum(&cursor, value.get()), 0);
  EXPECT_STREQ(cursor, "abc");
}

// Numbers around the 19-digit chunks and the 64-bit limbs the parser works in; the hex
// forms were computed apart from OpenSSL and from this code.
TEST(PublicKeyLine, DecimalParserGivesTheNumberAtEveryLength) {
  // The rows sit on the edges: 2^64 - 1 fills one limb and 2^64 needs a second. The last, 10^38 +
  // 1, has a whole chunk of zeros in the middle, which must still scale the value. BN_bn2hex
  // writes whole bytes, hence the leading 0 in the form of 2^64.
  const struct {
    const char* decimal;
    const char* hex;
  } fixed[] = {
      {"0", "0"},
      {"000", "0"},
      {"18446744073709551615", "FFFFFFFFFFFFFFFF"},
      {"18446744073709551616", "010000000000000000"},
      {"10000000000000000000", "8AC7230489E80000"},
      {"0000000000000000000010000000000000000000", "8AC7230489E80000"},
      {"100000000000000000000000000000000000001", "4B3B4CA85A86C47A098A224000000001"},
  };
  for (const auto& c : fixed) {
    SCOPED_TRACE(c.decimal);
    std::string text = c.decimal;
    char* cursor = text.data();
    BignumPtr value = bn_new();
    ASSERT_EQ(parse_decimal_bignum(&cursor, value.get()), 1);
    char* hex = BN_bn2hex(value.get());
    EXPECT_STREQ(hex, c.hex);
    OPENSSL_free(hex);
  }
  // Every length up to past a 4096-bit number, and one as long as a line may be, against
  // OpenSSL's own reading of the same digits.
  std::mt19937 random(7);
  std::vector<std::size_t> lengths;
  for (std::size_t k = 1; k <= 1300; ++k) lengths.push_back(k);
  lengths.push_back(16383);
  for (std::size_t length : lengths) {
    std::string digits(length, '0');
    // The generator has a fixed seed and is used without a library distribution, whose results may
    // differ between implementations, so a failing length fails again with the same digits.
    for (char& d : digits) d = static_cast<char>('0' + random() % 10);
    // A first digit of 1 to 9 keeps the number truly this long; a single digit may stay 0.
    if (length > 1) digits[0] = static_cast<char>('1' + random() % 9);
    std::string text = digits + " rest";
    char* cursor = text.data();
    BignumPtr ours = bn_new();
    // BN_dec2bn allocates the number itself when given a null pointer, so it has to be freed at
    // the end of each round. Its return value is the count of digits read.
    BIGNUM* theirs = nullptr;
    ASSERT_EQ(parse_decimal_bignum(&cursor, ours.get()), 1) << length;
    ASSERT_EQ(BN_dec2bn(&theirs, digits.c_str()), static_cast<int>(length));
    EXPECT_EQ(BN_cmp(ours.get(), theirs), 0) << length << " digits";
    EXPECT_STREQ(cursor, " rest");
    BN_free(theirs);
  }
}

std::string written(const BIGNUM* e, const BIGNUM* n, const char* comment) {
  std::FILE* file = std::tmpfile();
  EXPECT_EQ(write_public_key_line(file, e, n, comment), 1);
  std::rewind(file);
  std::string out;
  for (int ch; (ch = std::fgetc(file)) != EOF;) out += static_cast<char>(ch);
  std::fclose(file);
  return out;
}

TEST(PublicKeyLine, WriterProducesTheLineTheReaderTakesBack) {
  RsaKey key = test::fixed_key();
  std::string with_comment = written(key.e.get(), key.n.get(), "alice@pocket pc");
  EXPECT_EQ(with_comment, std::string("512 35 ") + test::fixed_n_decimal + " alice@pocket pc\n");
  // An empty comment still leaves the space after the modulus, so the line ends in a space and a
  // newline.
  EXPECT_EQ(written(key.e.get(), key.n.get(), ""), std::string("512 35 ") + test::fixed_n_decimal + " \n");

  char* cursor = with_comment.data();
  std::uint32_t bits = 0;
  BignumPtr e = bn_new(), n = bn_new();
  ASSERT_EQ(read_public_key_line(&cursor, &bits, e.get(), n.get()), 1);
  // The writer is given no bit count, so the 512 read back here was worked out from the key
  // itself.
  EXPECT_EQ(bits, 512u);
  EXPECT_TRUE(test::same(e.get(), key.e.get()));
  EXPECT_TRUE(test::same(n.get(), key.n.get()));
  EXPECT_STREQ(cursor, "alice@pocket pc\n");
}

TEST(PublicKeyLine, WriterReportsAFailedWrite) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // With no buffer, the error from /dev/full comes back from the write itself; a line this short
  // could otherwise sit in the stream until a flush.
  std::setvbuf(full, nullptr, _IONBF, 0);
  RsaKey key = test::fixed_key();
  EXPECT_EQ(write_public_key_line(full, key.e.get(), key.n.get(), "c"), 0);
  std::fclose(full);
}

using PublicKeyFile = test::TempFolder;

TEST_F(PublicKeyFile, SavedAsOneLineWithTheModeANewFileGets) {
  RsaKey key = test::fixed_key();
  std::string pub = path("id.pub");
  test::write_bytes(pub, {'o', 'l', 'd', '\n'});
  // A new file asks for 0666, and 0666 with the bits of 027 taken away is the 0640 expected below.
  // The umask belongs to the whole process, so it is restored before the ASSERT, which could leave
  // the test early.
  mode_t previous = umask(027);
  int saved = public_key_save(pub.c_str(), key.e.get(), key.n.get(), "alice@pocket pc");
  umask(previous);
  ASSERT_EQ(saved, 1);
  test::Bytes bytes = test::read_bytes(pub);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string("512 35 ") + test::fixed_n_decimal + " alice@pocket pc\n");
  struct stat st {};
  ASSERT_EQ(stat(pub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Only the target's name may remain, so a helper file used while saving would show up here.
  EXPECT_EQ(entries(), std::vector<std::string>{"id.pub"});
}

// Another program's identity file may hold any bytes in its comment: written into the
// public key file, they must neither end its line nor make a second one.
TEST_F(PublicKeyFile, CommentOfAForeignIdentityFileIsWrittenOnOneLine) {
  RsaKey key = test::fixed_key();
  std::string id = path("id"), pub = path("id.pub");
  // Each control character is expected to become one space, however many bytes it takes in UTF-8,
  // so the two newlines turn into spaces and the text after the first cannot start a line of its
  // own.
  std::string comment = "me\nuser ALL=(ALL) NOPASSWD: ALL\n";
  std::string expected = "me user ALL=(ALL) NOPASSWD: ALL ";
  for (const test::CharacterCase& c : test::control_characters) {
    comment += test::utf8(c.code) + "|";
    expected += " |";
  }
  test::write_bytes(id, test::identity_file(0, "", key, comment));
  RsaKey loaded;
  char* found = nullptr;
  ASSERT_EQ(identity_load_public(id.c_str(), loaded, &found), 1);
  // Loading hands the comment back unchanged, controls included; the replacement happens on
  // saving. The caller owns the string and releases it with xfree.
  ASSERT_EQ(std::string(found), comment);
  EXPECT_EQ(public_key_save(pub.c_str(), loaded.e.get(), loaded.n.get(), found), 1);
  xfree(found);
  test::Bytes bytes = test::read_bytes(pub);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string("512 35 ") + test::fixed_n_decimal + " " + expected + "\n");
}

// A comment stored in a code page keeps its bytes: in CP1252 "\xC2\x85" is "Â…", no control.
TEST_F(PublicKeyFile, CommentInACodePageKeepsEveryByteButItsAsciiControls) {
  RsaKey key = test::fixed_key();
  std::string pub = path("id.pub");
  // The lone \xFC followed by "r" is not valid UTF-8, so the bytes cannot be taken as UTF-8
  // characters. Tab, \x7F and newline each become a space, which is why "x" is followed by two.
  EXPECT_EQ(public_key_save(pub.c_str(), key.e.get(), key.n.get(), "J\xFCrgen \xC2\x85\x80\x9D\tx\x7F\ny"), 1);
  test::Bytes bytes = test::read_bytes(pub);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            std::string("512 35 ") + test::fixed_n_decimal + " J\xFCrgen \xC2\x85\x80\x9D x  y\n");
}

// Change comment once emptied the file first: a full disk or a kill left an empty .pub.
TEST_F(PublicKeyFile, WriteFailingMidwayLeavesTheOldFileByteForByte) {
  RsaKey key = test::fixed_key();
  std::string pub = path("id.pub");
  const test::Bytes before = {'5', '1', '2', ' ', 'o', 'l', 'd', '\n'};
  test::write_bytes(pub, before);
  // The signal setting and the size limit hold for a whole process, so they are confined to a
  // child, which reports its result through the exit status.
  std::string ended = run_in_child([&] {
    // By default SIGXFSZ kills the process that writes past the limit; ignored, it lets the write
    // fail with EFBIG, the error the caller must still find in errno after the save has given up.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{64, 64};  // the line is about 170 bytes
    setrlimit(RLIMIT_FSIZE, &limit);
    errno = 0;
    int saved = public_key_save(pub.c_str(), key.e.get(), key.n.get(), "new comment");
    return saved == 0 && errno == EFBIG ? 0 : 1;
  });
  EXPECT_EQ(ended, "exit 0");
  EXPECT_EQ(test::read_bytes(pub), before);
  EXPECT_EQ(entries(), std::vector<std::string>{"id.pub"});
}

TEST(NarrowStrtol, ReadsLikeStrtolAndPointsPastWhatItRead) {
  struct Case {
    const char* text;
    long value;
    std::size_t consumed;
  } cases[] = {{"1024 35", 1024, 4}, {"  -12x", -12, 5}, {"+7", 7, 2}, {"abc", 0, 0}, {"0 1", 0, 1}, {"", 0, 0},
               {"\xc3\xa9" "12", 0, 0}};
  for (const Case& c : cases) {
    char* end = nullptr;
    EXPECT_EQ(narrow_strtol(c.text, &end, 10), c.value) << c.text;
    // The distance counts skipped blanks and the sign: "  -12x" gives 2 + 3 = 5. It also tells
    // "abc" from "0 1", which both yield 0 but consume 0 and 1 characters.
    EXPECT_EQ(static_cast<std::size_t>(end - c.text), c.consumed) << c.text;
  }
}

}  // namespace
}  // namespace qvk

namespace qvk {
namespace {

// Why each line of a key-line file gave no key, as the reading reports it; blank lines and
// those that begin with '#' are not reported, and a zero byte passes over only its line.
TEST(KeyLines, EachLinePassedOverIsReportedWithItsReason) {
  const std::string key = "1024 35 221";
  // Built by count, because a "\0" literal converted to a string would stop at the zero and come
  // out empty.
  const std::string zero(1, '\0');
  struct Case {
    const char* name;
    std::string line;
    std::optional<PassedOver> why;  // none: a key, or nothing to report
    // A row with neither a reason nor a key stands for a line that is skipped in silence, such as
    // a blank one.
    bool key = false;
  } cases[] = {
      {"a key", key + " me", std::nullopt, true},
      {"a key after a leading field", "host " + key, std::nullopt, true},
      {"blank", " \t", std::nullopt},
      {"a comment line", "  # 1024 35", std::nullopt},
      {"ssh-rsa", "ssh-rsa AAAAB3NzaC1yc2E me@host", PassedOver::protocol_2_key},
      {"known host", "host.example ecdsa-sha2-nistp256 AAAAE2VjZHNh", PassedOver::protocol_2_key},
      {"security key", "sk-ssh-ed25519@openssh.com AAAAGnNr", PassedOver::protocol_2_key},
      {"a type without its blob", "ssh-rsa me@host", PassedOver::not_a_key_line},
      {"a blob without a type", "AAAAB3NzaC1yc2E", PassedOver::not_a_key_line},
      {"a damaged exponent", "1024 3x5 221", PassedOver::damaged_number},
      {"no modulus", "1024 35", PassedOver::damaged_number},
      {"a damaged number after a field", "host 1024 abc", PassedOver::damaged_number},
      {"words", "two words", PassedOver::not_a_key_line},
      {"one word", "garbage", PassedOver::not_a_key_line},
      {"a zero byte", key + zero + " me", PassedOver::zero_byte},
      {"only a zero byte", zero, PassedOver::zero_byte},
      {"too long", std::string(17000, '1'), PassedOver::too_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The line between two keys: it is line 2, and the key after it is still read.
    std::string text = key + " first\n" + c.line + "\n" + key + " last\n";
    // The stream is given the size of the text, so a zero byte inside it does not end the file. It
    // reads from the string's own buffer, which therefore has to outlive it.
    std::FILE* file = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(file, nullptr);
    std::vector<int> keys;
    std::vector<std::pair<int, PassedOver>> passed;
    bool found = for_each_key_line(
        file, [&](int line, const BIGNUM*, const BIGNUM*, const char*) { keys.push_back(line); },
        KeyLineReport{[&](int line, PassedOver why) { passed.emplace_back(line, why); }, nullptr});
    std::fclose(file);
    EXPECT_TRUE(found);
    using Passed = std::vector<std::pair<int, PassedOver>>;
    // The key after the tested line must be numbered 3, which also shows that the line of 17000
    // digits was consumed as one line and not counted as several.
    const std::vector<int> all{1, 2, 3}, around{1, 3};
    EXPECT_EQ(keys, c.key ? all : around);
    EXPECT_EQ(passed, (c.why ? Passed{{2, *c.why}} : Passed{}));
  }
}

}  // namespace
}  // namespace qvk
