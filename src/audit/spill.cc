// SPDX-License-Identifier: BSD-2-Clause
#include "audit/spill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace qvk::audit {
namespace {

// Each slot: the number's size in limbs, then its limbs, least significant first.
using Header = std::uint64_t;

int open_unlinked(const std::string& folder) {
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system without O_TMPFILE: a named file, gone from the folder at once.
  std::string name = folder + "/qv-keygen-audit-XXXXXX";
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

}  // namespace

std::string spill_folder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && tmp[0] == '/' ? tmp : "/var/tmp";
}

SpillFile::SpillFile(const std::vector<std::size_t>& slot_limbs, std::string folder)
    : folder_(std::move(folder)), limbs_(slot_limbs) {
  fd_.reset(open_unlinked(folder_));
  if (!fd_) fail(errno);
  std::size_t at = 0;
  for (std::size_t limbs : limbs_) {
    offset_.push_back(at);
    at += sizeof(Header) + limbs * sizeof(mp_limb_t);
  }
}

void SpillFile::fail(int error) const { throw SpillFailed{folder_, error}; }

void SpillFile::write(std::size_t slot, const Mpz& number) const {
  std::size_t limbs = mpz_size(number.get());
  if (limbs > limbs_[slot]) fail(EOVERFLOW);
  Header header = limbs;
  auto put = [&](const void* from, std::size_t bytes, std::size_t at) {
    const char* p = static_cast<const char*>(from);
    while (bytes > 0) {
      ssize_t wrote = pwrite(fd_.get(), p, bytes, static_cast<off_t>(at));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) fail(wrote < 0 ? errno : ENOSPC);
      p += wrote, at += static_cast<std::size_t>(wrote), bytes -= static_cast<std::size_t>(wrote);
    }
  };
  put(&header, sizeof header, offset_[slot]);
  put(mpz_limbs_read(number.get()), limbs * sizeof(mp_limb_t), offset_[slot] + sizeof header);
}

Mpz SpillFile::read(std::size_t slot) const {
  auto get = [&](void* to, std::size_t bytes, std::size_t at) {
    char* p = static_cast<char*>(to);
    while (bytes > 0) {
      ssize_t got = pread(fd_.get(), p, bytes, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) fail(got < 0 ? errno : EIO);  // the end of the file where a number was written
      p += got, at += static_cast<std::size_t>(got), bytes -= static_cast<std::size_t>(got);
    }
  };
  Header header = 0;
  get(&header, sizeof header, offset_[slot]);
  if (header > limbs_[slot]) fail(EIO);
  Mpz number;
  if (header == 0) return number;
  auto limbs = static_cast<mp_size_t>(header);
  get(mpz_limbs_write(number.get(), limbs), header * sizeof(mp_limb_t), offset_[slot] + sizeof header);
  mpz_limbs_finish(number.get(), limbs);
  return number;
}

}  // namespace qvk::audit
