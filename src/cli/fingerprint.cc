// SPDX-License-Identifier: BSD-2-Clause
#include "cli/fingerprint.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "app/acting.h"
#include "app/dialogs.h"
#include "app/encoding.h"
#include "app/texts.h"
#include "cli/json.h"
#include "keylib/authfile.h"
#include "keylib/cipher.h"
#include "keylib/hostfile.h"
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
// An identity file on standard input is taken up to the size the file reader takes.
constexpr std::size_t identity_max = 1 << 20;

constexpr char lines_passed_over_format[] = "%s: %d lines hold no protocol 1 key";
constexpr char line_passed_over_format[] = "%s: 1 line holds no protocol 1 key";
// About one line, as every message about one: "FILE:LINE: message".
constexpr char passed_over_line_format[] = "%s:%d: the line %s";
constexpr char zeros_end_format[] = "%s: 64 KiB of zero bytes after line %d end the file";

const char* passed_over_reason(PassedOver why) {
  switch (why) {
    case PassedOver::protocol_2_key: return "holds a protocol 2 key";
    case PassedOver::damaged_number: return "holds a damaged number";
    case PassedOver::zero_byte: return "holds a zero byte";
    case PassedOver::too_long: return "is too long";
    case PassedOver::not_a_key_line: break;
  }
  return "is no key line";
}

// A stream over a descriptor that gives first what was read of it already, keeps the first
// head_size bytes read and why a read failed.
struct Source {
  int fd;
  std::string head;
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

// Why a file gave no key: the system's reason (error), or that it holds a protocol 2 key or no
// valid key at all.
struct NoKey {
  enum Kind { system, protocol_2, not_valid } kind;
  int error = 0;
  std::string reason = "";  // in place of the system's text
};

NoKey no_key_in(const Source& source) {
  if (source.error != 0) return {NoKey::system, source.error};
  return {holds_protocol_2_key(source.head) ? NoKey::protocol_2 : NoKey::not_valid};
}

// The message after the file's name, as a JSON object holds it too.
std::string reason_text(const NoKey& why) {
  if (!why.reason.empty()) return why.reason;
  if (why.kind == NoKey::system) return why.error == ENOTSUP ? texts::not_a_regular_file : std::strerror(why.error);
  return why.kind == NoKey::protocol_2 ? texts::protocol_2_key : texts::not_a_key_file;
}

// The error number a JSON object names: the system's, where the reason is its text.
int json_errno(const NoKey& why) {
  return why.kind == NoKey::system && why.reason.empty() && why.error != ENOTSUP ? why.error : 0;
}

void tell(const NoKey& why, const char* name) {
  show_box_format(ui::MB_ICONERROR, texts::file_reason_format, shown_path(name).c_str(), reason_text(why).c_str());
}

// A file that did not open as an identity file, opened to be read as something else; -1 with
// the reason when that cannot be. One too large to be an identity file is not read through.
int open_not_identity(const char* path, NoKey& why) {
  if (errno == EFBIG) {
    why = {NoKey::not_valid};
    return -1;
  }
  int fd = open_regular_file(path);
  if (fd < 0) why = {NoKey::system, errno};
  return fd;
}

bool starts_as_identity(std::string_view bytes) {
  std::string_view identification = identity_identification;
  return bytes.size() >= identification.size() ? bytes.starts_with(identification)
                                               : identification.starts_with(bytes);
}

}  // namespace

std::string tell_no_key(const char* path, int* error) {
  NoKey why{NoKey::not_valid};
  int fd = open_not_identity(path, why);
  if (fd >= 0) {
    Source source{fd, {}};
    read_up_to(source, head_size);
    close(fd);
    why = no_key_in(source);
  }
  tell(why, path);
  if (error != nullptr) *error = json_errno(why);
  return reason_text(why);
}

void tell_no_identity(const char* path) { tell_no_key(path, nullptr); }

namespace {

class FingerprintPrinter {
 public:
  FingerprintPrinter(const FingerprintRequest& request, ui::TermBackend& term)
      : request_(request), json_(request.format == FingerprintFormat::json), named_(request.files.size() > 1),
        code_page_(request.code_page != 0 ? request.code_page : locale_code_page()), term_(term) {}

  bool file(const std::string& operand) {
    name_ = operand;
    json_file_.clear();
    if (operand.empty()) return failed({NoKey::system, 0, texts::zero_length_name});
    if (operand == "-") return standard_input();
    // Root reads each file as whoever the path belongs to, decided before it is opened.
    ActingUser acting{operand.c_str()};
    if (acting.refusal() != 0) return failed({NoKey::system, acting.refusal()});
    const char* path = operand.c_str();
    RsaKey key;
    char* found = nullptr;
    IdentityLock lock;
    if (json_ ? identity_load_public(path, key, &found, lock) : identity_load_public(path, key, &found)) {
      XText comment(found);
      show({0, key.e.get(), key.n.get(), nullptr, comment ? comment.get() : ""}, &lock);
      return true;
    }
    NoKey why{NoKey::not_valid};
    int fd = open_not_identity(path, why);
    if (fd < 0) return failed(why);
    Source source{fd, {}};
    bool shown = lines(source);
    close(fd);
    return shown;
  }

 private:
  const char* shown_name() const { return name_ == "-" ? texts::standard_input : name_.c_str(); }

  bool failed(const NoKey& why) {
    tell(why, shown_name());
    if (json_) term_.print_line(json_error_object(name_, reason_text(why), json_errno(why)).c_str());
    return false;
  }

  // Standard input holds an identity file or key lines: told by its start.
  bool standard_input() {
    Source source{STDIN_FILENO, {}};
    read_up_to(source, head_size);
    if (source.error == 0 && starts_as_identity(source.head)) {
      read_up_to(source, identity_max + 1);
      RsaKey key;
      char* found = nullptr;
      IdentityLock lock;
      if (identity_parse_public(source.head.data(), source.head.size(), key, &found, json_ ? &lock : nullptr)) {
        XText comment(found);
        show({0, key.e.get(), key.n.get(), nullptr, comment ? comment.get() : ""}, json_ ? &lock : nullptr);
        return true;
      }
      // Begun as one, too large or damaged: no file of key lines either.
      if (source.head.size() >= sizeof identity_identification - 1) return failed({NoKey::not_valid});
    }
    source.from_head = true;
    return lines(source);
  }

  // Reads all of the source as Show fingerprint reads it, and tells what it passed over.
  bool lines(Source& source) {
    std::FILE* stream = fopencookie(&source, "r", cookie_io_functions_t{read_source, nullptr, nullptr, nullptr});
    if (stream == nullptr) log_fatal("fingerprint: out of memory");
    int passed_over = 0, zeros_after = -1;
    std::vector<std::pair<int, PassedOver>> notes;
    KeyLineReport report{[&](int line, PassedOver why) {
                           ++passed_over;
                           if (request_.verbose) notes.emplace_back(line, why);
                         },
                         [&](int lines_before) { zeros_after = lines_before; }};
    bool found = for_each_key_line_fields(stream, [this](const KeyLine& line) { show(line, nullptr); }, report);
    std::fclose(stream);
    found = found && source.error == 0;
    std::string shown = shown_path(shown_name());
    if (zeros_after >= 0) show_box_format(ui::MB_ICONERROR, zeros_end_format, shown.c_str(), zeros_after);
    if (!found) return failed(no_key_in(source));
    for (auto [line, why] : notes)
      show_box_format(ui::MB_ICONWARNING, passed_over_line_format, shown.c_str(), line, passed_over_reason(why));
    if (passed_over == 1) show_box_format(ui::MB_ICONWARNING, line_passed_over_format, shown.c_str());
    if (passed_over > 1) show_box_format(ui::MB_ICONWARNING, lines_passed_over_format, shown.c_str(), passed_over);
    return true;
  }

  // "file" and, for a name that is no UTF-8, "file_base64": made once for each file.
  const std::string& json_file() {
    if (json_file_.empty()) append_json_bytes(json_file_, "file", name_, locale_code_page(), true);
    return json_file_;
  }

  // A key, of a key line or (number 0) of an identity file, which has a lock when JSON is written.
  void show(const KeyLine& key, const IdentityLock* lock) {
    const BIGNUM *e = key.e, *n = key.n;
    std::string text;
    if (json_) {
      KeyFingerprints both = key_fingerprints(e, n);
      text.reserve(256);
      text = "{" + json_file();
      text += key.number != 0 ? ",\"line\":" + std::to_string(key.number) : ",\"line\":null";
      text += ",\"bits\":" + std::to_string(BN_num_bits(n));
      text += ",\"md5\":\"";
      text += both.md5;
      text += "\",\"sha256\":\"";
      text += both.sha256;
      text += '"';
      // The fields of a key line apart; the display shows the host where a line has no comment.
      if (key.number != 0) append_json_optional_bytes(text, "host", key.host, code_page_);
      append_json_optional_bytes(text, "comment", key.comment, code_page_);
      if (lock != nullptr) {
        text += ",\"cipher\":";
        append_json_string(text, lock->cipher < cipher_count ? wide_to_utf8(cipher_name(lock->cipher))
                                                             : "unknown " + std::to_string(lock->cipher));
        text += lock->passphrase < 0 ? ",\"passphrase\":null" : lock->passphrase == 1 ? ",\"passphrase\":true"
                                                                                       : ",\"passphrase\":false";
      }
      text += '}';
      // Printable ASCII: written as it is.
      term_.print_line(text.c_str());
      return;
    }
    if (named_) text = shown_path(name_.c_str()) + ": ";
    const char* comment = key.comment != nullptr ? key.comment : key.host;
    text += std::to_string(BN_num_bits(n)) + " " + key_fingerprint_text(e, n, request_.hash) + " " +
            (comment ? shown_comment(comment, code_page_) : texts::no_comment);
    // Shown as the display shows it, in the terminal's character set.
    term_.print_text_line(text.c_str());
  }

  const FingerprintRequest& request_;
  bool json_, named_;
  int code_page_;
  ui::TermBackend& term_;
  std::string name_, json_file_;
};

}  // namespace

bool show_fingerprints(const FingerprintRequest& request, ui::TermBackend& term) {
  FingerprintPrinter printer(request, term);
  // The operands of one command: a folder's path is looked up once for all its files.
  DecisionBatch batch;
  bool all = true;
  for (const std::string& file : request.files) all = printer.file(file) && all;
  return all;
}

bool load_public_from_stdin(RsaKey& key, char** comment) {
  Source source{STDIN_FILENO, {}};
  read_up_to(source, identity_max + 1);
  if (source.error == 0 && identity_parse_public(source.head.data(), source.head.size(), key, comment, nullptr))
    return true;
  tell(no_key_in(source), texts::standard_input);
  return false;
}

}  // namespace qvk
