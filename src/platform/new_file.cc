// SPDX-License-Identifier: BSD-2-Clause
#include "platform/new_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace qvk {

void (*create_step_hook)() = nullptr;
CreateWay create_way = CreateWay::unnamed;

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a late write error (NFS) still fails the creation.
  bool close_now() {
    int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

std::string temp_name() {
  static std::uint64_t counter = 0;
  std::uint64_t x = 0;
  if (getrandom(&x, sizeof x, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof x)) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    x = static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(getpid()) << 32;
  }
  x ^= ++counter * 0x9E3779B97F4A7C15u;
  constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".qv-keygen-";
  for (int k = 0; k < 10; ++k, x /= 36) name += digits[x % 36];
  return name;
}

// The temp file's name becomes name only while name is free; where the file system cannot
// rename so, a hard link does the same (it fails on any entry there) and the temp name goes.
bool put_in_place(int dir, const std::string& temp, const char* name) {
  if (create_way != CreateWay::linked) {
    if (renameat2(dir, temp.c_str(), dir, name, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  }
  if (linkat(dir, temp.c_str(), dir, name, 0) != 0) return false;
  unlinkat(dir, temp.c_str(), 0);
  return true;
}

// The new name is durable once the folder is on disk too; the file is in place either way.
void sync_folder(int dir) {
  Descriptor listing(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing.get() >= 0) fsync(listing.get());
}

// Writes and flushes the new file; false with errno.
bool write_whole(Descriptor& file, const void* data, std::size_t length, FileAccess access) {
  return (access != FileAccess::owner_only || fchmod(file.get(), 0600) == 0) && write_all(file.get(), data, length) &&
         fsync(file.get()) == 0;
}

enum class Unnamed { created, failed, not_here };

// The file without a name, linked in when whole: a creation cut short leaves nothing. Not
// here where the file system has no O_TMPFILE, or where the kernel gives such a file a name
// only with CAP_DAC_READ_SEARCH (older kernels refuse others with ENOENT).
Unnamed create_unnamed(int dir, const char* name, mode_t mode, const void* data, std::size_t length, FileAccess access) {
  Descriptor file(openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (file.get() < 0) return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? Unnamed::not_here : Unnamed::failed;
  if (!write_whole(file, data, length, access)) return Unnamed::failed;
  if (create_step_hook != nullptr) create_step_hook();
  // Once linked the file is in place, flushed: a late close error changes nothing.
  if (linkat(file.get(), "", dir, name, AT_EMPTY_PATH) == 0) return Unnamed::created;
  return errno == ENOENT || errno == EPERM ? Unnamed::not_here : Unnamed::failed;
}

}  // namespace

int create_file(const char* path, const void* data, std::size_t length, FileAccess access) {
  std::string_view whole(path);
  std::size_t slash = whole.rfind('/');
  std::string folder = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(whole.substr(0, slash));
  std::string name(slash == std::string_view::npos ? whole : whole.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") {
    // A path ending in "/" names a folder, as open's O_CREAT says; "." and ".." are always there.
    errno = whole.empty() ? ENOENT : name.empty() ? EISDIR : EEXIST;
    return 0;
  }
  Descriptor dir(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return 0;

  const mode_t mode = access == FileAccess::owner_only ? 0600 : 0666;
  Unnamed unnamed = create_way == CreateWay::unnamed
                        ? create_unnamed(dir.get(), name.c_str(), mode, data, length, access)
                        : Unnamed::not_here;
  if (unnamed == Unnamed::failed) return 0;
  if (unnamed == Unnamed::created) {
    sync_folder(dir.get());
    return 1;
  }
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = temp_name();
    fd = openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return 0;
  }
  if (fd < 0) return 0;
  Descriptor file(fd);
  bool ok = write_whole(file, data, length, access) && file.close_now();
  if (ok && create_step_hook != nullptr) create_step_hook();
  ok = ok && put_in_place(dir.get(), temp, name.c_str());
  if (!ok) {
    int error = errno;
    unlinkat(dir.get(), temp.c_str(), 0);
    errno = error;
    return 0;
  }
  sync_folder(dir.get());
  return 1;
}

}  // namespace qvk
