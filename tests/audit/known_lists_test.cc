// SPDX-License-Identifier: BSD-2-Clause
#include "audit/known_lists.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>

#include "support/files.h"

namespace qvk::audit {
namespace {

using Record = std::array<unsigned char, 16>;

// A blocklist of sorted random records, searched for each of them at the edges of the file and of
// its blocks, and for hashes between them; then the file cut short while open.
TEST(Blocklist, FindsEveryRecordAndNothingElse) {
  TempFolder folder;
  std::mt19937 random(35);
  for (std::size_t count : {1u, 255u, 256u, 257u, 3000u}) {
    std::vector<Record> records(count);
    for (Record& r : records)
      for (unsigned char& b : r) b = static_cast<unsigned char>(random());
    std::sort(records.begin(), records.end());
    std::filesystem::path file = folder.path() / ("list-" + std::to_string(count));
    {
      std::ofstream out(file, std::ios::binary);
      for (const Record& r : records) out.write(reinterpret_cast<const char*>(r.data()), 16);
    }
    std::optional<Blocklist> list = Blocklist::open(file);
    ASSERT_TRUE(list) << count;
    EXPECT_EQ(list->records(), count);
    auto hash_of = [](const Record& r) {
      BlockHash h;
      std::copy(r.begin(), r.begin() + 15, h.begin());
      return h;
    };
    for (std::size_t i : {std::size_t{0}, count / 2, count - 1, std::min<std::size_t>(255, count - 1),
                          std::min<std::size_t>(256, count - 1)}) {
      EXPECT_EQ(list->find(hash_of(records[i])), records[i][15]) << count << " " << i;
      BlockHash after = hash_of(records[i]);
      after[14] ^= 1;  // a hash no record holds (of random records, but for 2^-120)
      EXPECT_FALSE(list->find(after)) << count << " " << i;
    }
    EXPECT_FALSE(list->find(BlockHash{}));  // below the first record
  }

  // Cut short while open: no record past the end is found, and nothing breaks.
  std::filesystem::path file = folder.path() / "list-3000";
  std::optional<Blocklist> list = Blocklist::open(file);
  ASSERT_TRUE(list);
  std::ifstream in(file, std::ios::binary);
  Record last{};
  in.seekg(-16, std::ios::end);
  in.read(reinterpret_cast<char*>(last.data()), 16);
  ASSERT_EQ(truncate(file.c_str(), 16), 0);
  BlockHash h;
  std::copy(last.begin(), last.begin() + 15, h.begin());
  EXPECT_FALSE(list->find(h));

  // What is no blocklist is refused with its reason.
  write_file(folder.path() / "odd", std::string(17, 'x'));
  write_file(folder.path() / "unordered-blocks", std::string(256 * 16, '\x01') + std::string(16, '\0'));
  for (const auto& [name, error] : {std::pair{"odd", EINVAL}, std::pair{"unordered-blocks", EINVAL},
                                    std::pair{"missing", ENOENT}, std::pair{".", EISDIR}}) {
    errno = 0;
    EXPECT_FALSE(Blocklist::open(folder.path() / name)) << name;
    EXPECT_EQ(errno, error) << name;
  }
}

TEST(KnownPrimes, ReadsHexLinesAndNamesTheFirstBadOne) {
  TempFolder folder;
  struct Case {
    const char* text;
    std::vector<unsigned long> numbers;
    int bad_line;
  } cases[] = {
      {"# comment\nff\n\n  \n1f\r\n", {255, 31}, 0},
      {"", {}, 0},
      {"ff\nxyz\n1f\n", {255}, 2},
      {"ff\n-3\n", {255}, 2},
      {"1\n", {}, 1},  // 1 holds no prime
  };
  for (const Case& c : cases) {
    write_file(folder.path() / "list", c.text);
    std::vector<Mpz> numbers;
    int bad_line = -1;
    bool read = read_known_primes(folder.path() / "list", numbers, bad_line);
    EXPECT_EQ(read, c.bad_line == 0) << c.text;
    EXPECT_EQ(bad_line, c.bad_line) << c.text;
    std::vector<unsigned long> got;
    for (const Mpz& n : numbers) got.push_back(mpz_get_ui(n.get()));
    EXPECT_EQ(got, c.numbers) << c.text;
  }

  // A sparse file of 64 GiB of zero bytes, and one of them after a long comment: refused at
  // their first zero byte, not read whole into memory first.
  for (const std::string& head : {std::string(), "#" + std::string(100000, 'x') + "\nff\n"}) {
    const std::filesystem::path sparse = folder.path() / "sparse";
    write_file(sparse, head);
    ASSERT_EQ(truncate(sparse.c_str(), off_t{64} << 30), 0);
    std::vector<Mpz> numbers;
    int bad_line = 0;
    EXPECT_FALSE(read_known_primes(sparse, numbers, bad_line));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(bad_line, head.empty() ? 1 : 3);
    EXPECT_EQ(numbers.size(), head.empty() ? 0u : 1u);
  }
}

}  // namespace
}  // namespace qvk::audit
