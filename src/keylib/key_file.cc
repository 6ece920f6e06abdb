// SPDX-License-Identifier: BSD-2-Clause
#include "keylib/key_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/log.h"
#include "platform/safe_path.h"
#include "platform/xmalloc.h"

namespace qvk {
namespace {

// The first bytes of a file are kept to tell a protocol 2 key when no key was found.
constexpr std::size_t head_size = 1 << 16;
// An identity file on a stream is taken up to the size the file reader takes.
constexpr std::size_t identity_max = 1 << 20;

// A stream over a descriptor that gives first what was read of it already, keeps the first
// head_size bytes read and why a read failed.
struct Source {
  int fd;
  std::string head{};
  int error = 0;
  std::size_t given = 0;  // of head, to the stream
  bool from_head = false;
};

ssize_t read_source(void* cookie, char* buffer, std::size_t size) {
  auto* source = static_cast<Source*>(cookie);
  if (source->from_head && source->given < source->head.size()) {
    std::size_t take = std::min(size, source->head.size() - source->given);
    std::memcpy(buffer, source->head.data() + source->given, take);
    source->given += take;
    return static_cast<ssize_t>(take);
  }
  ssize_t got;
  do got = ::read(source->fd, buffer, size);
  while (got < 0 && errno == EINTR);
  if (got < 0) {
    source->error = errno;
    return -1;
  }
  std::size_t room = head_size - std::min(head_size, source->head.size());
  source->head.append(buffer, std::min(room, static_cast<std::size_t>(got)));
  source->given = source->head.size();
  return got;
}

// Reads what a descriptor holds up to limit bytes, into head.
void read_up_to(Source& source, std::size_t limit) {
  char block[4096];
  while (source.head.size() < limit) {
    ssize_t got;
    do got = ::read(source.fd, block, std::min(sizeof block, limit - source.head.size()));
    while (got < 0 && errno == EINTR);
    if (got < 0) source.error = errno;
    if (got <= 0) break;
    source.head.append(block, static_cast<std::size_t>(got));
  }
}

// A PEM, PKCS#8 or newer private key file by its armour, or a file of protocol 2 key lines.
bool holds_protocol_2_key(std::string_view head) {
  while (!head.empty()) {
    std::size_t end = std::min(head.find('\n'), head.size());
    std::string_view line = head.substr(0, end);
    head.remove_prefix(std::min(end + 1, head.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.starts_with("-----BEGIN ") && line.ends_with("PRIVATE KEY-----")) return true;
    if (is_protocol_2_key_line(line)) return true;
  }
  return false;
}

// Why what the source gave held no key.
NoKey no_key_in(const Source& source) {
  if (source.error != 0) return no_key_of_error(source.error);
  return {holds_protocol_2_key(source.head) ? NoKeyReason::protocol_2_key : NoKeyReason::not_a_key_file};
}

// Why the file open as fd, found to be no identity file it reads (errno from that reading),
// holds none, told by its first bytes.
NoKey no_identity_in(int fd) {
  // One too large to be an identity file is not read through.
  if (errno == EFBIG) return {NoKeyReason::not_a_key_file};
  if (errno == ENOTSUP) return {NoKeyReason::not_regular};
  if (lseek(fd, 0, SEEK_SET) != 0) return no_key_of_error(errno);
  Source source{fd};
  read_up_to(source, head_size);
  return no_key_in(source);
}

// What read gives on the file at path, opened for it, with its status.
template <typename Read>
NoKey read_at(const char* path, Read read) {
  struct stat info;
  int fd = open_regular_file(path, &info);
  if (fd < 0) return no_key_of_error(errno);
  NoKey why = read(fd, info);
  close(fd);
  return why;
}

bool starts_as_identity(std::string_view bytes) {
  std::string_view identification = identity_identification;
  return bytes.size() >= identification.size() ? bytes.starts_with(identification)
                                               : identification.starts_with(bytes);
}

// Hands on the public half just loaded.
void hand_on(const KeyFileVisitor& visit, const RsaKey& key, char* comment, const IdentityLock& lock) {
  XText owned(comment);
  visit.identity(key, comment != nullptr ? comment : "", visit.lock ? &lock : nullptr);
}

// The key lines the source gives, or why it gives none.
NoKey key_lines(Source& source, const KeyFileVisitor& visit) {
  if (!visit.line) {
    read_up_to(source, head_size);
    return no_key_in(source);
  }
  std::FILE* stream = fopencookie(&source, "r", cookie_io_functions_t{read_source, nullptr, nullptr, nullptr});
  if (stream == nullptr) log_fatal("key file: out of memory");
  bool found = for_each_key_line_fields(stream, visit.line, visit.report);
  std::fclose(stream);
  return found && source.error == 0 ? NoKey{} : no_key_in(source);
}

// read_key_file, on a file just opened (its status in info) or on any (info null).
NoKey read_file(int fd, const struct stat* info, const KeyFileVisitor& visit) {
  if (visit.identity) {
    RsaKey key;
    char* comment = nullptr;
    IdentityLock lock;
    IdentityLock* wanted = visit.lock ? &lock : nullptr;
    errno = 0;
    if (info != nullptr ? identity_load_public_open(fd, *info, key, &comment, wanted)
                        : identity_load_public_open(fd, key, &comment, wanted)) {
      hand_on(visit, key, comment, lock);
      return {};
    }
    if (errno == EFBIG || errno == ENOTSUP) return no_identity_in(fd);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) return no_key_of_error(errno);
  Source source{fd};
  return key_lines(source, visit);
}

// read_identity_image, as read_file.
NoKey read_image(int fd, const struct stat* info, IdentityImage& image, RsaKey& key) {
  if (image.read_open(fd, info) && identity_load_public(image, key, nullptr)) return {};
  return no_identity_in(fd);
}

}  // namespace

NoKey no_key_of_error(int error) {
  return error == ENOTSUP ? NoKey{NoKeyReason::not_regular} : NoKey{NoKeyReason::system, error};
}

NoKey read_key_file(int fd, const KeyFileVisitor& visit) { return read_file(fd, nullptr, visit); }

NoKey read_key_file(const char* path, const KeyFileVisitor& visit) {
  return read_at(path, [&](int fd, const struct stat& info) { return read_file(fd, &info, visit); });
}

NoKey read_key_stream(int fd, const KeyFileVisitor& visit) {
  Source source{fd};
  read_up_to(source, head_size);
  if (visit.identity && source.error == 0 && starts_as_identity(source.head)) {
    read_up_to(source, identity_max + 1);
    RsaKey key;
    char* comment = nullptr;
    IdentityLock lock;
    if (identity_parse_public(source.head.data(), source.head.size(), key, &comment, visit.lock ? &lock : nullptr)) {
      hand_on(visit, key, comment, lock);
      return {};
    }
    // Begun as one, too large or damaged: no file of key lines either.
    if (source.head.size() >= sizeof identity_identification - 1) return {NoKeyReason::not_a_key_file};
  }
  source.from_head = true;
  return key_lines(source, visit);
}

NoKey read_identity_image(int fd, IdentityImage& image, RsaKey& key) { return read_image(fd, nullptr, image, key); }

NoKey read_identity_image(const char* path, IdentityImage& image, RsaKey& key) {
  return read_at(path, [&](int fd, const struct stat& info) { return read_image(fd, &info, image, key); });
}

}  // namespace qvk
