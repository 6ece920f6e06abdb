#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace qvk {
namespace {

// As many links as the kernel follows before it says ELOOP.
constexpr int max_link_hops = 40;

int not_regular_error(mode_t mode) { return S_ISDIR(mode) ? EISDIR : ENOTSUP; }

std::string folder_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Follows a chain of symbolic links from path to the entry it ends in, which need not
// exist. False with errno when the chain cannot be followed (ELOOP for a loop).
bool follow_links(std::string& path, struct stat& info, bool& exists) {
  for (int hops = 0;; ++hops) {
    if (lstat(path.c_str(), &info) != 0) {
      exists = false;
      return errno == ENOENT;
    }
    if (!S_ISLNK(info.st_mode)) {
      exists = true;
      return true;
    }
    if (hops == max_link_hops) {
      errno = ELOOP;
      return false;
    }
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    if (n < 0) return false;
    if (n == static_cast<ssize_t>(sizeof target)) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::string link(target, static_cast<std::size_t>(n));
    path = link.front() == '/' ? link : join(folder_of(path), link);
  }
}

// A new file in folder under a fresh name, created with mode as open() applies the umask.
int create_temp(const std::string& folder, mode_t mode, std::string& name) {
  static std::uint64_t counter = 0;
  constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(getpid()) << 32 ^
                      ++counter * 0x9E3779B97F4A7C15u;
    std::string suffix;
    for (int k = 0; k < 8; ++k, x /= 36) suffix += digits[x % 36];
    name = join(folder, ".qv-keygen-" + suffix);
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Root saving another user's file gives it back to that user. Where the process may not
// set the owner it still tries the group; a file system without owners keeps its own. None
// of this fails the save: the data matters more than who owns it.
void keep_owner(int fd, const struct stat& old) {
  if (fchown(fd, old.st_uid, old.st_gid) != 0 && errno == EPERM) (void)fchown(fd, static_cast<uid_t>(-1), old.st_gid);
}

bool write_all(int fd, const unsigned char* data, std::size_t length) {
  while (length > 0) {
    ssize_t w = write(fd, data, length);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    data += w;
    length -= static_cast<std::size_t>(w);
  }
  return true;
}

// The rename is only durable once the folder is on disk too; the new file is in
// place either way, so a failure here changes nothing.
void sync_folder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

int open_regular_file(const char* path, struct stat* info) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat own;
  if (info == nullptr) info = &own;
  int error = 0;
  if (fstat(fd, info) != 0) error = errno;
  else if (!S_ISREG(info->st_mode)) error = not_regular_error(info->st_mode);
  // O_NONBLOCK stays: a regular file's reads never wait for it, and the rare file that
  // looks regular but would wait (a kernel log under /proc) fails with EAGAIN, not a hang.
  if (error != 0) {
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::FILE* open_regular_stream(const char* path) {
  int fd = open_regular_file(path);
  if (fd < 0) return nullptr;
  std::FILE* stream = fdopen(fd, "r");
  if (stream == nullptr) {
    int error = errno;
    close(fd);
    errno = error;
  }
  return stream;
}

TextLines::TextLines(std::FILE* stream, std::size_t max_length)
    : stream_(stream), max_(max_length), block_(64 * 1024) {}

bool TextLines::fill() {
  filled_ = std::fread(block_.data(), 1, block_.size(), stream_);
  pos_ = 0;
  return filled_ > 0;
}

TextLines::Result TextLines::next(std::string& text) {
  text.clear();
  bool any = false, ended = false, overflow = false;
  while (!ended && (pos_ < filled_ || fill())) {
    any = true;
    const char* start = block_.data() + pos_;
    std::size_t available = filled_ - pos_;
    const void* line_feed = std::memchr(start, '\n', available);
    std::size_t length = line_feed ? static_cast<std::size_t>(static_cast<const char*>(line_feed) - start) : available;
    // One byte over the limit is kept: it may be the carriage return of the line end.
    std::size_t room = max_ == unlimited ? length : text.size() > max_ ? 0 : max_ + 1 - text.size();
    text.append(start, std::min(length, room));
    overflow = overflow || length > room;
    pos_ += line_feed ? length + 1 : length;
    ended = line_feed != nullptr;
  }
  if (!any) return end;
  if (ended && !overflow && !text.empty() && text.back() == '\r') text.pop_back();
  if (overflow || text.size() > max_) {
    text.resize(max_);
    return too_long;
  }
  return line;
}

int replace_file(const char* path, const void* data, std::size_t length, FileAccess access) {
  if (path[0] == '\0') {
    errno = ENOENT;
    return 0;
  }
  std::string target = path;
  struct stat old {};
  bool exists = false;
  if (!follow_links(target, old, exists)) return 0;
  if (exists && !S_ISREG(old.st_mode)) {
    errno = not_regular_error(old.st_mode);
    return 0;
  }
  std::string folder = folder_of(target);
  std::string temp;
  int fd = create_temp(folder, access == FileAccess::owner_only ? 0600 : 0666, temp);
  if (fd < 0) return 0;
  // The owner first: a change of owner may clear mode bits.
  if (exists) keep_owner(fd, old);
  bool ok = (access != FileAccess::owner_only || fchmod(fd, 0600) == 0) &&
            write_all(fd, static_cast<const unsigned char*>(data), length) && fsync(fd) == 0;
  int error = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    errno = error;
    return 0;
  }
  sync_folder(folder);
  return 1;
}

}  // namespace qvk
