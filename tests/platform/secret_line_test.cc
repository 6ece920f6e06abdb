// SPDX-License-Identifier: BSD-2-Clause
// A passphrase read from a file: its first line, taken whole or not at all, from any file that
// can be read, and left nowhere in memory but the secure heap.
#include <fcntl.h>
#include <sys/prctl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "support/child.h"
#include "support/files.h"
#include "support/memory.h"

namespace qvk {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t limit = 64 * 1024;

TEST(SecretLine, IsTheFirstLineOfAnyFileThatCanBeRead) {
  TempFolder folder;
  const fs::path file = folder.path() / "pass";
  const std::string zero(1, '\0');
  struct Case {
    const char* name;
    std::string content;
    const char* line;  // null: refused with error
    int error = 0;
  } cases[] = {
      {"one line", "pass phrase\n", "pass phrase"},
      {"no line feed", "pass phrase", "pass phrase"},
      {"CR LF", "pass phrase\r\n", "pass phrase"},
      {"a carriage return without a line feed stays", "pass\r", "pass\r"},
      {"blanks stay", " pass \t\n", " pass \t"},
      {"only the first line", "first\nsecond\n", "first"},
      {"empty file", "", ""},
      {"empty first line", "\nsecond\n", ""},
      {"a zero byte after the line", "pass\n" + zero, "pass"},
      {"a zero byte in the line", "pa" + zero + "ss\n", nullptr, EILSEQ},
      {"exactly 64 KiB", std::string(limit - 1, 'p') + "\n", nullptr},
      {"one byte more", std::string(limit, 'p') + "\n", nullptr, EFBIG},
      {"a short line, but a large file", "pass\n" + std::string(limit, 'x'), nullptr, EFBIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.content);
    errno = 0;
    SecretText got = read_secret_line(file.c_str(), limit);
    if (c.error != 0) {
      EXPECT_FALSE(got);
      EXPECT_EQ(errno, c.error);
    } else if (c.line != nullptr) {
      ASSERT_TRUE(got);
      EXPECT_EQ(std::string(got.get()), c.line);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(std::string(got.get()), std::string(limit - 1, 'p'));
    }
  }
}

TEST(SecretLine, ComesFromAFifoOrADescriptorAndTellsWhyNot) {
  TempFolder folder;
  const fs::path fifo = folder.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "from a fifo\nrest", 16), 16);
    close(fd);
  });
  SecretText got = read_secret_line(fifo.c_str(), limit);
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_STREQ(got.get(), "from a fifo");

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(write(pipe_fds[1], "from a pipe\n", 12), 12);
  close(pipe_fds[1]);
  std::string descriptor = "/dev/fd/" + std::to_string(pipe_fds[0]);
  got = read_secret_line(descriptor.c_str(), limit);
  close(pipe_fds[0]);
  ASSERT_TRUE(got);
  EXPECT_STREQ(got.get(), "from a pipe");

  const struct {
    fs::path path;
    int error;
  } refused[] = {{folder.path() / "missing", ENOENT}, {folder.path(), EISDIR}, {fifo / "below", ENOTDIR}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path);
    errno = 0;
    EXPECT_FALSE(read_secret_line(r.path.c_str(), limit));
    EXPECT_EQ(errno, r.error);
  }
}

// While it is held the passphrase is in the secure heap; once released, no copy of it is left in
// the process's writable memory: not of the read blocks, not of the line as it grew.
TEST(SecretLine, LeavesNoCopyOutsideTheSecureHeap) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's memory is too large to search";
#endif
  TempFolder folder;
  const fs::path file = folder.path() / "pass";
  // Written from read-only memory, which the search leaves out; longer than one block read.
  static const char secret[] = "Secret-File-Passphrase-8841";
  {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    for (int k = 0; k < 200; ++k) ASSERT_EQ(write(fd, secret, sizeof secret - 1), static_cast<ssize_t>(sizeof secret - 1));
    ASSERT_EQ(write(fd, "\nsecond line\n", 13), 13);
    close(fd);
  }
  const std::string needle = test::masked(secret);
  // In a child, which sets up the secure heap as the programs do.
  std::string ended = run_in_child([&] {
    protect_process();
    // The search reads /proc/self/mem, which a process that is not dumpable may read only as
    // root; what is searched for is the same either way.
    prctl(PR_SET_DUMPABLE, 1);
    // The dynamic linker saves the vector registers on the stack when it binds a function at
    // its first call, and those registers may hold the bytes just copied: the programs' release
    // builds bind every function at start (-z now); here a first reading and a first search
    // bind them.
    write_file(folder.path() / "other", "warm-up\n");
    if (!read_secret_line((folder.path() / "other").c_str(), limit)) return 6;
    if (test::in_writable_memory(needle)) return 7;
    {
      SecretText got = read_secret_line(file.c_str(), limit);
      if (!got || std::strlen(got.get()) != 200 * (sizeof secret - 1)) return 1;
      if (CRYPTO_secure_malloc_initialized() && !CRYPTO_secure_allocated(got.get())) return 2;
    }
    if (test::in_writable_memory(needle)) return 4;
    // The search sees what is left in ordinary memory.
    std::string left = test::masked(test::masked("Left-Behind-Control-5217"));
    return test::in_writable_memory(test::masked("Left-Behind-Control-5217")) ? 0 : 5;
  });
  EXPECT_EQ(ended, "exit 0");
}

}  // namespace
}  // namespace qvk
