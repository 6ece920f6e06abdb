// SPDX-License-Identifier: BSD-2-Clause
// The one reader of key files, on descriptors the test opens itself: what each kind of file
// gives as a file read from its start, as a stream read from where it stands, and as an
// identity file for both halves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "keylib/key_file.h"
#include "support.h"
#include "support/identity_reference.h"

namespace qvk {
namespace {

using test::Bytes;

enum class Mode { file, stream, image };

const char* why_name(PassedOver why) {
  switch (why) {
    case PassedOver::protocol_2_key: return "protocol 2";
    case PassedOver::damaged_number: return "damaged";
    case PassedOver::zero_byte: return "zero byte";
    case PassedOver::too_long: return "too long";
    case PassedOver::not_a_key_line: break;
  }
  return "no key line";
}

class KeyFile : public test::TempFolder {
 protected:
  // What the reader handed on, in order, as words: "identity COMMENT CIPHER/PASSPHRASE",
  // "key LINE COMMENT", "over LINE WHY", "zeros LINES"; a key whose numbers are not the fixed
  // key's says so.
  NoKey read(Mode mode, int fd, std::string& seen) {
    const RsaKey key = test::fixed_key();
    auto same = [&](const BIGNUM* e, const BIGNUM* n) {
      return test::same(e, key.e.get()) && test::same(n, key.n.get()) ? "" : " WRONG";
    };
    KeyFileVisitor visit{
        [&](const RsaKey& k, const char* comment, const IdentityLock* lock) {
          seen += "identity " + std::string(comment) + same(k.e.get(), k.n.get());
          if (lock != nullptr) seen += " " + std::to_string(lock->cipher) + "/" + std::to_string(lock->passphrase);
          seen += "; ";
        },
        [&](const KeyLine& line) {
          seen += "key " + std::to_string(line.number) + " " + (line.comment ? line.comment : "-") +
                  same(line.e, line.n) + "; ";
        },
        {[&](int line, PassedOver why) { seen += "over " + std::to_string(line) + " " + why_name(why) + "; "; },
         [&](int lines) { seen += "zeros " + std::to_string(lines) + "; "; }},
        true};
    if (mode == Mode::file) return read_key_file(fd, visit);
    if (mode == Mode::stream) return read_key_stream(fd, visit);
    IdentityImage image;
    RsaKey pub;
    NoKey why = read_identity_image(fd, image, pub);
    if (why.found()) seen += std::string("image") + same(pub.e.get(), pub.n.get()) + "; ";
    return why;
  }
};

std::string key_line(const std::string& comment) {
  return std::string("512 35 ") + test::fixed_n_decimal + (comment.empty() ? "" : " " + comment) + "\n";
}

TEST_F(KeyFile, EachKindOfFileGivesItsKeysOrItsReason) {
  const RsaKey key = test::fixed_key();
  const Bytes locked = test::identity_file(3, "pw", key, "locked one");
  const std::string identity(locked.begin(), locked.end());
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAOcuQmPu1lwKrI4LvYX7CVObTR2mJEkjlXNhZdOXxW7x\n"
                          "-----END RSA PRIVATE KEY-----\n";
  const std::string protocol_2_line = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ me@host\n";
  const std::string lines = "# a comment\n\njunk\n" + key_line("line one") + "512 35 broken\n" +
                            protocol_2_line + "host.example " + key_line("");
  // Begins as an identity file and is larger than one may be: never read through.
  std::string huge = identity + std::string((1 << 20) + 1, 'x');
  const struct {
    const char* name;
    std::string bytes;
    Mode mode;
    NoKeyReason reason;
    std::string seen;
    off_t start = 0;  // where the descriptor stands when the reader gets it
    int flags = O_RDONLY;
  } cases[] = {
      {"an empty file", "", Mode::file, NoKeyReason::not_a_key_file, ""},
      {"an empty stream", "", Mode::stream, NoKeyReason::not_a_key_file, ""},
      {"a PEM private key", pem, Mode::file, NoKeyReason::protocol_2_key, "over 1 no key line; over 2 no key line; over 3 no key line; "},
      {"a PEM private key piped", pem, Mode::stream, NoKeyReason::protocol_2_key,
       "over 1 no key line; over 2 no key line; over 3 no key line; "},
      {"a PEM private key for both halves", pem, Mode::image, NoKeyReason::protocol_2_key, ""},
      {"a protocol 2 key line", protocol_2_line, Mode::file, NoKeyReason::protocol_2_key, "over 1 protocol 2; "},
      {"a protocol 2 key line after 64 KiB", std::string(1 << 16, '\n') + protocol_2_line, Mode::file,
       NoKeyReason::not_a_key_file, "over 65537 protocol 2; "},
      {"key lines among others", lines, Mode::file, NoKeyReason::none,
       "over 3 no key line; key 4 line one; over 5 damaged; over 6 protocol 2; key 7 -; "},
      {"key lines piped", lines, Mode::stream, NoKeyReason::none,
       "over 3 no key line; key 4 line one; over 5 damaged; over 6 protocol 2; key 7 -; "},
      {"key lines for both halves", lines, Mode::image, NoKeyReason::protocol_2_key, ""},
      {"key lines, then 64 KiB of zero bytes", key_line("z") + std::string(1 << 16, '\0') + key_line("past"),
       Mode::file, NoKeyReason::none, "key 1 z; zeros 1; "},
      {"an identity file", identity, Mode::file, NoKeyReason::none, "identity locked one 3/1; "},
      {"an identity file piped", identity, Mode::stream, NoKeyReason::none, "identity locked one 3/1; "},
      {"an identity file for both halves", identity, Mode::image, NoKeyReason::none, "image; "},
      {"an identity file too large", huge, Mode::file, NoKeyReason::not_a_key_file, ""},
      {"an identity file too large piped", huge, Mode::stream, NoKeyReason::not_a_key_file, ""},
      {"an identity file too large for both halves", huge, Mode::image, NoKeyReason::not_a_key_file, ""},
      {"an identity file cut short", identity.substr(0, 60), Mode::file, NoKeyReason::not_a_key_file,
       "over 1 no key line; over 2 zero byte; over 3 no key line; "},
      {"an identity file cut short piped", identity.substr(0, 60), Mode::stream, NoKeyReason::not_a_key_file, ""},
      // A file is read from its start, a stream from where it stands.
      {"a file read past its first line", "junk\n" + key_line("c"), Mode::file, NoKeyReason::none,
       "over 1 no key line; key 2 c; ", 5},
      {"a stream read past its first line", "junk\n" + key_line("c"), Mode::stream, NoKeyReason::none, "key 1 c; ", 5},
      {"a descriptor open for writing only", key_line("c"), Mode::file, NoKeyReason::system, "", 0, O_WRONLY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = path("file");
    test::write_bytes(name, Bytes(c.bytes.begin(), c.bytes.end()));
    int fd = open(name.c_str(), c.flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, c.start, SEEK_SET), c.start);
    std::string seen;
    NoKey why = read(c.mode, fd, seen);
    close(fd);
    EXPECT_EQ(why.reason, c.reason);
    EXPECT_EQ(why.error, c.reason == NoKeyReason::system ? EBADF : 0);
    EXPECT_EQ(seen, c.seen);
  }
}

// What is no regular file is not read as one; a pipe is a stream like any other.
TEST_F(KeyFile, AFolderIsNoKeyFileAndAPipeIsAStream) {
  int folder = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  std::string seen;
  for (Mode mode : {Mode::file, Mode::image}) EXPECT_EQ(read(mode, folder, seen).reason, NoKeyReason::not_regular);
  close(folder);
  EXPECT_EQ(seen, "");
  EXPECT_EQ(no_key_of_error(ENOTSUP).reason, NoKeyReason::not_regular);
  EXPECT_EQ(no_key_of_error(EACCES).reason, NoKeyReason::system);

  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  std::string line = key_line("piped");
  ASSERT_EQ(write(pipe_ends[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  close(pipe_ends[1]);
  EXPECT_EQ(read(Mode::stream, pipe_ends[0], seen).reason, NoKeyReason::none);
  close(pipe_ends[0]);
  EXPECT_EQ(seen, "key 1 piped; ");
}

}  // namespace
}  // namespace qvk
