// SPDX-License-Identifier: BSD-2-Clause
#include "cli/fingerprint.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "app/commands.h"
#include "keylib/hostfile.h"
#include "app/dialogs.h"
#include "app/encoding.h"
#include "app/texts.h"
#include "keylib/authfile.h"
#include "keylib/cipher.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/safe_path.h"
#include "platform/text.h"
#include "platform/xmalloc.h"

namespace qvk {
namespace {

// The first bytes of a file are kept to tell a protocol 2 key when no key was found.
constexpr std::size_t head_size = 1 << 16;

// A stream over a descriptor that keeps the first head_size bytes read and why a read failed.
struct Source {
  int fd;
  std::string head;
  int error = 0;
};

ssize_t read_source(void* cookie, char* buffer, std::size_t size) {
  auto* source = static_cast<Source*>(cookie);
  ssize_t got;
  do got = ::read(source->fd, buffer, size);
  while (got < 0 && errno == EINTR);
  if (got < 0) {
    source->error = errno;
    return -1;
  }
  std::size_t room = head_size - std::min(head_size, source->head.size());
  source->head.append(buffer, std::min(room, static_cast<std::size_t>(got)));
  return got;
}

void tell(const char* format, const char* name) {
  show_box_format(ui::MB_ICONERROR, format, shown_path(name).c_str());
}

void tell_error(const char* name, int error) {
  // A FIFO, socket or device: what open_regular_file refuses with ENOTSUP.
  show_box_format(ui::MB_ICONERROR, texts::file_reason_format, shown_path(name).c_str(),
                  error == ENOTSUP ? texts::not_a_regular_file : std::strerror(error));
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// A key type of the protocol 2 key lines (ssh-rsa, ssh-ed25519, ecdsa-sha2-..., sk-...), followed
// by its base64 blob, whose four-byte length of the type name starts "AAAA"; or the armour of a
// PEM, PKCS#8 or newer private key file.
bool holds_protocol_2_key(std::string_view head) {
  while (!head.empty()) {
    std::size_t end = std::min(head.find('\n'), head.size());
    std::string_view line = head.substr(0, end);
    head.remove_prefix(std::min(end + 1, head.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    if (line.starts_with("-----BEGIN ") && line.ends_with("PRIVATE KEY-----")) return true;
    std::string_view previous;
    while (!line.empty()) {
      std::size_t stop = 0;
      while (stop < line.size() && !blank(line[stop])) ++stop;
      std::string_view field = line.substr(0, stop);
      if (field.starts_with("AAAA") &&
          (previous.starts_with("ssh-") || previous.starts_with("ecdsa-") || previous.starts_with("sk-")))
        return true;
      previous = field;
      line.remove_prefix(stop);
      while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    }
  }
  return false;
}

// Why a file that gave no key gave none, told.
// A file that did not open as an identity file, opened to be read as something else; -1 when
// that cannot be, and told why. One too large to be an identity file is not read through.
int open_not_identity(const char* path) {
  if (errno == EFBIG) {
    tell(texts::not_a_key_file_format, path);
    return -1;
  }
  int fd = open_regular_file(path);
  if (fd < 0) tell_error(path, errno);
  return fd;
}

void tell_no_key(const char* name, const Source& source) {
  if (source.error != 0) tell_error(name, source.error);
  else tell(holds_protocol_2_key(source.head) ? texts::protocol_2_key_format : texts::not_a_key_file_format, name);
}

// Reads all of the descriptor as Show fingerprint reads it: visit for each key line. False,
// with source telling why, when nothing could be read or there was no key.
bool read_key_lines(Source& source, const NumberedKeyLineVisitor& visit) {
  std::FILE* stream = fopencookie(&source, "r", cookie_io_functions_t{read_source, nullptr, nullptr, nullptr});
  if (stream == nullptr) log_fatal("fingerprint: out of memory");
  bool found = for_each_key_line(stream, visit);
  std::fclose(stream);
  return found && source.error == 0;
}

// Reads what a descriptor holds up to head_size, for the reasons only.
void read_head(Source& source) {
  char block[4096];
  while (source.head.size() < head_size && read_source(&source, block, sizeof block) > 0) {}
}

class Shower {
 public:
  Shower(const FingerprintRequest& request, ui::TermBackend& term)
      : hash_(request.hash), json_(request.format == FingerprintFormat::json), named_(request.files.size() > 1),
        term_(term) {}

  bool file(const std::string& operand) {
    file_ = &operand;
    if (operand == "-") return lines(STDIN_FILENO, texts::standard_input);
    const char* path = operand.c_str();
    RsaKey key;
    char* found = nullptr;
    IdentityLock lock;
    if (json_ ? identity_load_public(path, key, &found, lock) : identity_load_public(path, key, &found)) {
      XText comment(found);
      show(0, key.e.get(), key.n.get(), comment ? comment.get() : "", &lock);
      return true;
    }
    int fd = open_not_identity(path);
    if (fd < 0) return false;
    bool shown = lines(fd, path);
    close(fd);
    return shown;
  }

 private:
  bool lines(int fd, const char* name) {
    Source source{fd, {}};
    auto visit = [this](int line, const BIGNUM* e, const BIGNUM* n, const char* comment) {
      show(line, e, n, comment, nullptr);
    };
    if (read_key_lines(source, visit)) return true;
    tell_no_key(name, source);
    return false;
  }

  // line is 0 for an identity file, which has a lock.
  void show(int line, const BIGNUM* e, const BIGNUM* n, const char* comment, const IdentityLock* lock) {
    std::string text;
    if (json_) {
      nlohmann::ordered_json object;
      object["file"] = decoded(file_->c_str());
      if (line != 0) object["line"] = line;
      object["bits"] = BN_num_bits(n);
      object["md5"] = key_fingerprint_text(e, n, FingerprintHash::md5);
      object["sha256"] = key_fingerprint_text(e, n, FingerprintHash::sha256);
      // A key line without a comment has none; the display says "no comment" for it.
      if (comment == nullptr) object["comment"] = nullptr;
      else object["comment"] = decoded(comment);
      if (lock != nullptr) {
        object["cipher"] = lock->cipher < cipher_count ? wide_to_utf8(cipher_name(lock->cipher))
                                                       : "unknown " + std::to_string(lock->cipher);
        if (lock->passphrase < 0) object["passphrase"] = nullptr;
        else object["passphrase"] = lock->passphrase == 1;
      }
      // ASCII only, every control escaped: the line stays one line, and as written.
      text = object.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
    } else {
      if (named_) text = *file_ + ": ";
      text += std::to_string(BN_num_bits(n)) + " " + key_fingerprint_text(e, n, hash_) + " " +
              (comment ? shown_comment(comment, locale_code_page()) : texts::no_comment);
    }
    // Shown as the display shows it, in the terminal's character set.
    term_.print_text_line(text.c_str());
  }

  FingerprintHash hash_;
  bool json_, named_;
  ui::TermBackend& term_;
  const std::string* file_ = nullptr;
};

}  // namespace

std::string decoded(const char* text) { return wide_to_utf8(ansi_to_wide(readable_text(text, locale_code_page()).c_str())); }

bool show_fingerprints(const FingerprintRequest& request, ui::TermBackend& term) {
  Shower shower(request, term);
  bool all = true;
  for (const std::string& file : request.files) {
    if (file == "-") {
      all = shower.file(file) && all;
      continue;
    }
    // Root reads each file as whoever the path belongs to, decided before it is opened.
    ActingUser acting{file.c_str()};
    if (acting.refusal() != 0) {
      tell_error(file.c_str(), acting.refusal());
      all = false;
      continue;
    }
    all = shower.file(file) && all;
  }
  return all;
}

void tell_no_identity(const char* path) {
  int fd = open_not_identity(path);
  if (fd < 0) return;
  Source source{fd, {}};
  read_head(source);
  close(fd);
  tell_no_key(path, source);
}

}  // namespace qvk
