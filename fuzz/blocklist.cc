// SPDX-License-Identifier: BSD-2-Clause
// A blocklist file searched in place. The input: a mode byte, a 15-byte hash to look up, then
// the file. In sorted mode the file's records are sorted first; every record looked up is
// then found. In any mode a file is refused exactly when it is no whole number of records or
// its blocks' first records are out of order, and what a search finds is in the file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "audit/known_lists.h"
#include "fuzz/support.h"

using namespace qvk;

namespace {

using Record = std::array<unsigned char, 16>;
constexpr std::size_t block = 256;  // records per block: one page

audit::BlockHash hash_of(const Record& r) {
  audit::BlockHash h;
  std::copy(r.begin(), r.begin() + h.size(), h.begin());
  return h;
}

// The lowest free descriptor: the same before and after, or one was left open.
int lowest_free_fd() {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  QVK_FUZZ_CHECK(fd >= 0);
  close(fd);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::InputFile input;
  if (size < 16) return 0;
  const bool sorted = (data[0] & 1) != 0;
  audit::BlockHash key;
  std::memcpy(key.data(), data + 1, key.size());
  data += 16, size -= 16;

  std::vector<Record> records(size / 16);
  for (std::size_t i = 0; i < records.size(); ++i) std::memcpy(records[i].data(), data + i * 16, 16);
  const bool whole = size % 16 == 0;
  if (sorted && whole) std::sort(records.begin(), records.end());
  std::vector<std::uint8_t> bytes(data, data + size);
  for (std::size_t i = 0; i < records.size(); ++i) std::memcpy(bytes.data() + i * 16, records[i].data(), 16);

  bool in_order = true;
  for (std::size_t b = block; b < records.size(); b += block)
    in_order = in_order && hash_of(records[b - block]) <= hash_of(records[b]);

  const int free_fd = lowest_free_fd();
  {
    std::optional<audit::Blocklist> list = audit::Blocklist::open(input.hold(bytes.data(), bytes.size()));
    QVK_FUZZ_CHECK(list.has_value() == (whole && in_order));
    if (list) {
      QVK_FUZZ_CHECK(list->records() == records.size());
      // What a search finds is a record of the file with that hash; in a sorted file, every
      // hash of the file is found.
      auto check = [&](const audit::BlockHash& hash) {
        std::optional<unsigned> got = list->find(hash);
        bool held = false, found_there = false;
        for (const Record& r : records)
          if (hash_of(r) == hash) {
            held = true;
            found_there = found_there || (got && *got == r[15]);
          }
        QVK_FUZZ_CHECK(!got || found_there);
        if (sorted) QVK_FUZZ_CHECK(got.has_value() == held);
      };
      check(key);
      // The records at the edges of the blocks and of the file, and one the key's bytes choose.
      const std::size_t n = records.size();
      for (std::size_t b = 0; b < n; b += block)
        for (std::size_t i : {b, b + 1, b + block - 1})
          if (i < n) check(hash_of(records[i]));
      if (n > 0) {
        check(hash_of(records[n - 1]));
        check(hash_of(records[(std::size_t{key[0]} << 8 | key[1]) % n]));
      }
    }
  }
  QVK_FUZZ_CHECK(lowest_free_fd() == free_fd);
  return 0;
}
