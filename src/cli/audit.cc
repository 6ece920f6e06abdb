// SPDX-License-Identifier: BSD-2-Clause
#include "cli/audit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "app/dialogs.h"
#include "app/encoding.h"
#include "app/texts.h"
#include "audit/audit.h"
#include "cli/json.h"
#include "keylib/fingerprint.h"
#include "platform/codepage.h"
#include "platform/program_path.h"
#include "platform/safe_path.h"

namespace qvk {
namespace {

using audit::Finding;
using audit::Kind;

// A line on a terminal's standard error that tells how far a long run is, rewritten in place;
// nothing elsewhere, and nothing for a run that ends within a moment.
class Progress {
 public:
  explicit Progress(bool wanted) : shown_(wanted && isatty(STDERR_FILENO) == 1) {}
  ~Progress() { clear(); }
  void show(const std::string& text) {
    if (!shown_) return;
    auto now = std::chrono::steady_clock::now();
    if (now - start_ < std::chrono::milliseconds(500) || now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    std::string line = "\rqv-keygen-cli: audit: " + text + "\033[K";
    written_ = ::write(STDERR_FILENO, line.data(), line.size()) > 0 || written_;
  }
  void clear() {
    if (written_) written_ = ::write(STDERR_FILENO, "\r\033[K", 4) < 0;
  }

 private:
  bool shown_;
  bool written_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now(), last_{};
};

class Auditor {
 public:
  Auditor(const AuditRequest& request, ui::TermBackend& term)
      : json_(request.format == FingerprintFormat::json), quiet_(request.quiet), hash_(request.hash), term_(term),
        progress_(!request.quiet) {}

  void operand(const std::string& name) {
    if (name == "-") {
      std::size_t file = set_.add_file(name);
      // What was left in the stream's buffer stays for nobody else: the input is the audit's.
      bool found = audit::add_key_lines(set_, file, stdin);
      if (std::ferror(stdin)) fail(name, errno != 0 ? errno : EIO);
      else if (found) ++key_files_;
      else fail_without_key(name, nullptr);
      return;
    }
    // Root reads each operand as whoever its path belongs to, decided before it is opened.
    ActingUser acting{name.c_str()};
    if (acting.refusal() != 0) return fail(name, acting.refusal());
    int fd = open_regular_file(name.c_str());
    if (fd < 0 && errno == EISDIR) {
      int folder = open_folder(name.c_str());
      if (folder < 0) return fail(name, errno);
      walk(folder, name.ends_with('/') ? name.substr(0, name.size() - 1) : name);
      return;
    }
    if (fd < 0) return fail(name, errno);
    read(fd, name, true);
  }

  // The shipped list of known primes, then those of --known-primes and the blocklists: a list
  // that cannot be read is told as a file that cannot be; a missing shipped list once.
  void lists(const AuditRequest& request) {
    bool shipped = false;
    std::vector<std::string> tried = shipped_known_primes_paths();
    for (const std::string& path : tried) {
      int bad_line = 0;
      std::vector<audit::Mpz> numbers;
      errno = 0;
      if (audit::read_known_primes(path, numbers, bad_line)) {
        for (audit::Mpz& n : numbers) lists_.known_primes.push_back(std::move(n));
        shipped = true;
        break;
      }
      if (errno != ENOENT) {
        list_failed(path, bad_line);
        shipped = true;
        break;
      }
    }
    if (!shipped && !quiet_)
      std::fprintf(stderr, "qv-keygen-cli: audit: the list of known primes %s is missing: keys are not checked against it\n",
                   shown_path(tried.back().c_str()).c_str());
    for (const std::string& path : request.known_primes) {
      ActingUser acting{path.c_str()};
      if (acting.refusal() != 0) {
        fail(path, acting.refusal());
        continue;
      }
      int bad_line = 0;
      std::vector<audit::Mpz> numbers;
      errno = 0;
      if (!audit::read_known_primes(path, numbers, bad_line)) list_failed(path, bad_line);
      for (audit::Mpz& n : numbers) lists_.known_primes.push_back(std::move(n));
    }
    for (const std::string& path : request.blocklists) {
      ActingUser acting{path.c_str()};
      if (acting.refusal() != 0) {
        fail(path, acting.refusal());
        continue;
      }
      errno = 0;
      std::optional<audit::Blocklist> list = audit::Blocklist::open(path);
      if (!list) {
        int error = errno;
        if (error == EINVAL) fail_reason(path, "not a blocklist: 16-byte records in ascending order", 0);
        else fail(path, error);
        continue;
      }
      lists_.blocklists.push_back(std::move(*list));
      blocklist_names_.push_back(list_names(path));
    }
  }

  bool report(unsigned jobs) {
    progress_.show(std::to_string(set_.keys.size()) + " keys read; the trees");
    std::vector<audit::KeyFindings> found = audit::audit_keys(
        set_, jobs,
        [&](std::size_t done, std::size_t total) {
          progress_.show(std::to_string(set_.keys.size()) + " keys read; the trees, step " + std::to_string(done) +
                         " of " + std::to_string(total));
        },
        lists_);
    progress_.clear();
    std::size_t weak = 0;
    for (const audit::KeyFindings& f : found) {
      weak += f.weak() ? 1 : 0;
      if (json_) print_json(f);
      else print_text(f);
    }
    std::string summary = "qv-keygen-cli: audit: " + std::to_string(set_.keys.size()) + " keys read from " +
                          std::to_string(key_files_) + (key_files_ == 1 ? " file" : " files") + ", " +
                          std::to_string(weak) + (weak == 1 ? " weak key" : " weak keys");
    if (keyless_ != 0) summary += "; " + std::to_string(keyless_) + " without a key passed over";
    if (failed_ != 0) summary += "; " + std::to_string(failed_) + " not read";
    if (!quiet_) std::fprintf(stderr, "%s\n", summary.c_str());
    return weak == 0 && failed_ == 0;
  }

 private:
  // A regular file open as fd: an identity file, or key lines. fd is closed.
  void read(int fd, const std::string& name, bool named) {
    std::size_t file = set_.add_file(name);
    if (audit::add_identity(set_, file, fd)) {
      close(fd);
      ++key_files_;
      progress_.show(std::to_string(set_.keys.size()) + " keys read");
      return;
    }
    std::FILE* stream = lseek(fd, 0, SEEK_SET) == 0 ? fdopen(fd, "r") : nullptr;
    if (stream == nullptr) {
      fail(name, errno);
      close(fd);
      return;
    }
    errno = 0;
    bool found = audit::add_key_lines(set_, file, stream);
    int error = std::ferror(stream) ? (errno != 0 ? errno : EIO) : 0;
    std::fclose(stream);
    if (error != 0) fail(name, error);
    else if (found) ++key_files_;
    else if (named) fail_without_key(name, name.c_str());
    else ++keyless_;
    progress_.show(std::to_string(set_.keys.size()) + " keys read");
  }

  // Every regular file below the folder, no link followed; folder is closed.
  void walk(int folder, const std::string& shown) {
    DIR* listing = fdopendir(folder);
    if (listing == nullptr) {
      fail(shown, errno);
      close(folder);
      return;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = readdir(listing)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) fail(shown, errno);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string path = shown + "/" + name;
      struct stat st {};
      if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        fail(path, errno);
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        int below = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (below < 0) fail(path, errno);
        else walk(below, path);
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;  // links, FIFOs, sockets, devices
      int fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      struct stat opened {};
      if (fd >= 0 && (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)) {
        close(fd);
        fd = -1;
        errno = EAGAIN;  // swapped meanwhile
      }
      if (fd < 0) fail(path, errno);
      else read(fd, path, false);
    }
    closedir(listing);
  }

  // name is "-" for standard input.
  void fail(const std::string& name, int error) {
    // A FIFO, socket or device: what open_regular_file refuses with ENOTSUP.
    if (error == ENOTSUP) fail_reason(name, texts::not_a_regular_file, 0);
    else fail_reason(name, std::strerror(error), error);
  }
  void fail_reason(const std::string& name, const char* reason, int error) {
    ++failed_;
    std::string shown = name == "-" ? texts::standard_input : shown_path(name.c_str());
    show_box_format(ui::MB_ICONERROR, texts::file_reason_format, shown.c_str(), reason);
    if (json_) term_.print_line(json_error_object(name, reason, error).c_str());
  }
  // A list of known primes that could not be read: bad_line, its line that holds no number.
  void list_failed(const std::string& path, int bad_line) {
    if (bad_line != 0) fail_reason(path, ("line " + std::to_string(bad_line) + " holds no number in hexadecimal").c_str(), 0);
    else fail(path, errno != 0 ? errno : EIO);
  }

  // The names of the lists of a blocklist, from the badkeysdata.json beside it; none where
  // there is none or it is no such file.
  static std::map<unsigned, std::string> list_names(const std::string& blocklist) {
    std::map<unsigned, std::string> names;
    std::size_t slash = blocklist.rfind('/');
    std::string path = (slash == std::string::npos ? std::string() : blocklist.substr(0, slash + 1)) + "badkeysdata.json";
    std::ifstream in(path);
    if (!in) return names;
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json data = nlohmann::json::parse(text.str(), nullptr, false);
    if (!data.is_object() || !data.contains("blocklists") || !data["blocklists"].is_array()) return names;
    for (const nlohmann::json& list : data["blocklists"])
      if (list.is_object() && list.contains("id") && list["id"].is_number_unsigned() && list.contains("name") &&
          list["name"].is_string() && list["id"].get<std::uint64_t>() < 256)
        names[list["id"].get<unsigned>()] = list["name"].get<std::string>();
    return names;
  }
  // The list a blocklisted key is on: its name, or else its number.
  std::optional<std::string> list_name(const Finding& f) const {
    const auto& names = blocklist_names_[f.blocklist];
    auto it = names.find(f.list);
    if (it == names.end()) return std::nullopt;
    return it->second;
  }

  // A file named to the audit that holds no key is told why, in the words and JSON of
  // fingerprint; path is null for standard input.
  void fail_without_key(const std::string& name, const char* path) {
    ++failed_;
    int error = 0;
    std::string reason;
    if (path != nullptr) {
      reason = tell_no_key(path, &error);
    } else {
      show_box_format(ui::MB_ICONERROR, texts::not_a_key_file_format, texts::standard_input);
      std::string_view format = texts::not_a_key_file_format;
      reason = format.substr(3, format.size() - 4);  // without "%s " and the full stop
    }
    if (json_) term_.print_line(json_error_object(name, reason, error).c_str());
  }

  // As messages show a name: its control characters as spaces.
  std::string place(std::size_t key) const {
    const audit::Key& k = set_.keys[key];
    return shown_path(set_.files[k.file].c_str()) + (k.line != 0 ? ":" + std::to_string(k.line) : "");
  }

  std::string places(const Finding& f) const {
    std::string text;
    for (std::size_t k : f.with) text += (text.empty() ? "" : ", ") + place(k);
    if (f.more != 0) text += " and " + std::to_string(f.more) + (f.more == 1 ? " more place" : " more places");
    return text;
  }

  std::string explanation(const audit::Key& key, const Finding& f) const {
    switch (f.kind) {
      case Kind::shared_prime:
        return (f.all_shared ? "both of its prime factors stand in other moduli: " : "shares a prime factor with ") +
               places(f);
      case Kind::same_key: return "the same modulus stands in " + places(f);
      case Kind::small_factor:
        return "its modulus has a prime factor below " + std::to_string(audit::small_factor_bound) +
               ": trial division factors it at once";
      case Kind::short_modulus:
        return "its modulus has " + std::to_string(mpz_sgn(key.n.get()) == 0 ? 0 : mpz_sizeinbase(key.n.get(), 2)) +
               " bits, fewer than " + std::to_string(audit::fewest_sound_bits) +
               ": the number field sieve factors it with the means of a well-funded attacker";
      case Kind::bad_exponent:
        return f.exponent == audit::ExponentFault::below_3 ? "its exponent is below 3: anyone forges its signatures"
               : f.exponent == audit::ExponentFault::even  ? "its exponent is even: no private key undoes it, and what it "
                                                             "encrypts can be read"
                                                           : "its exponent is not below its modulus: no sound RSA key has one";
      case Kind::blocklisted: {
        std::optional<std::string> name = list_name(f);
        std::string shown;
        // The name is outside text: printable ASCII only.
        for (char c : name ? *name : std::to_string(f.list)) shown += c >= 0x20 && c < 0x7F ? c : '?';
        return "the key is on the published list " + shown + " of compromised keys: its private key is known";
      }
      default: return audit::check_of(f.kind).explanation;
    }
  }

  void print_text(const audit::KeyFindings& f) {
    const audit::Key& key = set_.keys[f.key];
    for (const Finding& finding : f.findings) {
      std::string line = place(f.key) + ": " + audit::kind_name(finding.kind) + ": " + explanation(key, finding);
      term_.print_text_line(line.c_str());
    }
  }

  // "file" (and "file_base64") and "line" of a key.
  void append_place(std::string& text, const audit::Key& k) const {
    append_json_bytes(text, "file", set_.files[k.file], code_page_, true);
    text += k.line != 0 ? ",\"line\":" + std::to_string(k.line) : ",\"line\":null";
  }

  void print_json(const audit::KeyFindings& f) {
    const audit::Key& k = set_.keys[f.key];
    std::string text = "{";
    append_place(text, k);
    text += ",\"bits\":" + std::to_string(mpz_sgn(k.n.get()) == 0 ? 0 : mpz_sizeinbase(k.n.get(), 2));
    text += hash_ == FingerprintHash::md5 ? ",\"md5\":" : ",\"sha256\":";
    append_json_string(text, fingerprint(k));
    if (k.comment) append_json_bytes(text, "comment", *k.comment, code_page_);
    else text += ",\"comment\":null";
    text += ",\"findings\":[";
    for (const Finding& finding : f.findings) {
      if (text.back() != '[') text += ',';
      text += "{\"kind\":\"";
      text += audit::kind_name(finding.kind);
      text += '"';
      if (finding.kind == Kind::shared_prime || finding.kind == Kind::same_key) {
        text += ",\"with\":[";
        for (std::size_t w : finding.with) {
          if (text.back() != '[') text += ',';
          text += '{';
          append_place(text, set_.keys[w]);
          text += '}';
        }
        text += ']';
        if (finding.more != 0) text += ",\"more\":" + std::to_string(finding.more);
      }
      if (finding.kind == Kind::blocklisted) {
        std::optional<std::string> name = list_name(finding);
        text += ",\"list\":";
        if (name) append_json_string(text, *name);
        else text += std::to_string(finding.list);
      }
      text += '}';
    }
    text += "]}";
    // Printable ASCII: written as it is.
    term_.print_line(text.c_str());
  }

  std::string fingerprint(const audit::Key& k) const {
    auto to_bn = [](const audit::Mpz& value) {
      std::vector<unsigned char> bytes((mpz_sizeinbase(value.get(), 2) + 7) / 8);
      std::size_t size = 0;
      mpz_export(bytes.data(), &size, 1, 1, 0, 0, value.get());
      return BignumPtr(BN_bin2bn(bytes.data(), static_cast<int>(size), nullptr));
    };
    BignumPtr e = to_bn(k.e), n = to_bn(k.n);
    return key_fingerprint_text(e.get(), n.get(), hash_);
  }

  bool json_, quiet_;
  FingerprintHash hash_;
  int code_page_ = locale_code_page();
  ui::TermBackend& term_;
  audit::KeySet set_;
  audit::KnownLists lists_;
  std::vector<std::map<unsigned, std::string>> blocklist_names_;  // of each of lists_.blocklists
  Progress progress_;
  std::size_t key_files_ = 0, keyless_ = 0, failed_ = 0;
};

}  // namespace

std::vector<std::string> shipped_known_primes_paths() {
  std::vector<std::string> paths;
  std::string program = program_path();
  if (std::size_t slash = program.rfind('/'); slash != std::string::npos)
    paths.push_back(program.substr(0, slash) + "/../share/qv-keygen/known-primes.txt");
  paths.emplace_back(QVK_KNOWN_PRIMES);
  return paths;
}

bool run_audit(const AuditRequest& request, ui::TermBackend& term) {
  unsigned jobs = request.jobs;
  if (jobs == 0) jobs = static_cast<unsigned>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  Auditor auditor(request, term);
  auditor.lists(request);
  for (const std::string& file : request.files) auditor.operand(file);
  return auditor.report(jobs);
}

}  // namespace qvk
