// SPDX-License-Identifier: BSD-2-Clause
#include "cli/audit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>

#include "app/dialogs.h"
#include "app/encoding.h"
#include "app/texts.h"
#include "audit/audit.h"
#include "audit/moduli.h"
#include "audit/parts.h"
#include "audit/spill.h"
#include "cli/cli.h"
#include "cli/json.h"
#include "cli/list_names.h"
#include "cli/messages.h"
#include "keylib/fingerprint.h"
#include "platform/codepage.h"
#include "platform/program_path.h"
#include "platform/safe_path.h"
#include "platform/tree.h"

namespace qvk {
namespace {

using audit::Finding;
using audit::Kind;

constexpr int cli_weak_found = 1;

unsigned bit_of(Kind kind) { return 1u << static_cast<unsigned>(kind); }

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
  Auditor(const AuditRequest& request, ui::TermOutput& out)
      : json_(request.format == FingerprintFormat::json), quiet_(request.quiet), moduli_(request.moduli),
        verbose_(request.verbose), hash_(request.hash), kinds_(request.kinds), out_(out), progress_(!request.quiet) {}

  void operand(const std::string& name) {
    if (name == "-" && moduli_) {
      bool found = read_moduli(stdin, name, messages::standard_input);
      if (std::ferror(stdin)) fail(name, errno != 0 ? errno : EIO);
      else if (found) ++key_files_;
      else fail_without_modulus(name);
      return;
    }
    if (name == "-") {
      NoKey why = audit::add_key_lines(set_, set_.add_file(name), STDIN_FILENO);
      if (why.found()) ++key_files_;
      else fail(name, why);
      return;
    }
    // A folder is decided for by the walk, where its own owner counts: as root, one of a user's
    // in a folder others may write is no entry root may open as root.
    struct stat st {};
    bool folder = stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (folder || !read_named(name)) walk(name);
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
      std::fprintf(stderr, messages::known_primes_missing_format,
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
        if (error == EINVAL) fail_reason(path, messages::not_a_blocklist, 0);
        else fail(path, error);
        continue;
      }
      lists_.blocklists.push_back(std::move(*list));
      blocklist_names_.push_back(list_names(path));
    }
  }

  int report(unsigned jobs, std::size_t memory) {
    // Under a file size limit (ulimit -f) a write to the temporary file past it fails with EFBIG
    // and is told as any failed write, instead of the signal ending the audit.
    std::signal(SIGXFSZ, SIG_IGN);
    progress_.show(std::to_string(set_.keys.size()) + " keys read; the trees");
    std::size_t parts = 1;
    std::vector<audit::KeyFindings> found;
    try {
      found = audit::audit_keys(set_, jobs, [&](std::size_t done, std::size_t total) {
        progress_.show(std::to_string(set_.keys.size()) + " keys read; the trees, step " + std::to_string(done) +
                       " of " + std::to_string(total));
      }, lists_, memory, &parts);
    } catch (const audit::MemoryTooSmall& too_small) {
      progress_.clear();
      std::size_t mib = (too_small.least + (std::size_t{1} << 20) - 1) >> 20;
      std::fprintf(stderr, messages::memory_too_small_format,
                   set_.keys.size(), mib, memory >> 20);
      return cli_unreadable;  // no key was checked against the others
    } catch (const audit::SpillFailed& failed) {
      progress_.clear();
      std::fprintf(stderr, messages::spill_failed_format, failed.folder.c_str(), std::strerror(failed.error));
      return cli_unreadable;
    }
    progress_.clear();
    std::size_t weak = 0;
    for (audit::KeyFindings& f : found) {
      std::erase_if(f.findings, [this](const Finding& finding) { return !(kinds_ & bit_of(finding.kind)); });
      if (f.findings.empty()) continue;
      weak += f.weak() ? 1 : 0;
      if (json_) print_json(f);
      else print_text(f);
    }
    std::string summary = "qv-keygen-cli: audit: " + std::to_string(set_.keys.size()) + " keys read from " +
                          std::to_string(key_files_) + (key_files_ == 1 ? " file" : " files") + ", " +
                          std::to_string(weak) + (weak == 1 ? " weak key" : " weak keys");
    if (keyless_ != 0) summary += "; " + std::to_string(keyless_) + " without a key passed over";
    if (failed_ != 0) summary += "; " + std::to_string(failed_) + " not read";
    if (parts > 1) summary += "; the trees in " + std::to_string(parts) + " parts";
    if (!quiet_) std::fprintf(stderr, "%s\n", summary.c_str());
    // An audit of nothing found nothing weak, and is no pass.
    if (set_.keys.empty()) show_box_format(ui::MB_ICONERROR, "%s", messages::no_key_read);
    return (weak != 0 ? cli_weak_found : 0) + (failed_ != 0 || set_.keys.empty() ? cli_unreadable : 0);
  }

 private:
  // Root reads each file named as whoever its path belongs to, decided before it is opened.
  // False for a folder, which the walk decides for anew: its own owner counts there.
  bool read_named(const std::string& name) {
    ActingUser acting{name.c_str()};
    int fd = acting.refusal() == 0 ? open_regular_file(name.c_str()) : -1;
    int error = acting.refusal() != 0 ? acting.refusal() : errno;
    if (fd < 0 && error == EISDIR) return false;
    if (fd < 0) fail(name, error);
    else read(fd, [&] { return name; }, true);
    return true;
  }

  // A regular file open as fd: an identity file, or key lines. fd is closed. Its name is
  // made and kept only where it held a key: a tree's other files are counted.
  void read(int fd, const std::function<std::string()>& name, bool named) {
    if (moduli_) {
      std::string file_name = name();
      std::FILE* stream = fdopen(fd, "r");
      if (stream == nullptr) {
        fail(file_name, errno);
        close(fd);
        return;
      }
      errno = 0;
      bool found = read_moduli(stream, file_name, shown_path(file_name.c_str()));
      int error = std::ferror(stream) ? (errno != 0 ? errno : EIO) : 0;
      std::fclose(stream);
      if (error != 0) fail(file_name, error);
      else if (found) ++key_files_;
      else if (named) fail_without_modulus(file_name);
      else ++keyless_;
      progress_.show(std::to_string(set_.keys.size()) + " keys read");
      return;
    }
    std::size_t file = set_.files.size(), keys = set_.keys.size();
    NoKey why = audit::add_key_file(set_, file, fd);
    close(fd);
    if (set_.keys.size() != keys) set_.add_file(name());
    if (why.found()) ++key_files_;
    // A file named that holds no key is told in the words and JSON of fingerprint.
    else if (named || why.reason == NoKeyReason::system) fail(name(), why);
    else ++keyless_;
    progress_.show(std::to_string(set_.keys.size()) + " keys read");
  }

  // Every regular file below the folder, no link followed, each read as the user whose
  // folder it is in.
  void walk(const std::string& name) {
    // "DIR/" names what "DIR" names: the same places, the same messages.
    std::string top = name;
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    std::size_t too_deep = 0;
    TreeVisitor visitor{[&](int fd, const TreePlace& place) { read(fd, [&] { return place.path(); }, false); },
                        [&](const TreePlace& place, int error) { fail(place.path(), error); }};
    if (int error = walk_tree(name, visitor, too_deep)) return fail(top, error);
    if (too_deep == 0) return;
    failed_ += too_deep;
    std::string reason = std::to_string(too_deep) + (too_deep == 1 ? " folder" : " folders") + " below " +
                         std::to_string(tree_depth_limit) + " levels passed over";
    show_box_format(ui::MB_ICONERROR, texts::file_reason_format, shown_path(top.c_str()).c_str(), reason.c_str());
    if (json_) out_.print_line(json_error_object(top, reason, 0).c_str());
  }

  // name is "-" for standard input.
  void fail(const std::string& name, int error) { fail(name, no_key_of_error(error)); }
  void fail(const std::string& name, const NoKey& why) {
    fail_reason(name, messages::no_key_text(why), messages::no_key_errno(why));
  }
  void fail_reason(const std::string& name, const char* reason, int error) {
    ++failed_;
    tell_file_failed(name, reason, error, json_ ? &out_ : nullptr);
  }
  // A list of known primes that could not be read: bad_line, its line that holds no number.
  void list_failed(const std::string& path, int bad_line) {
    if (bad_line == 0) return fail(path, errno != 0 ? errno : EIO);
    char reason[64];
    std::snprintf(reason, sizeof reason, messages::known_primes_bad_line_format, bad_line);
    fail_reason(path, reason, 0);
  }

  // The names of the lists of a blocklist, from the badkeysdata.json beside it.
  static std::map<unsigned, std::string> list_names(const std::string& blocklist) {
    std::size_t slash = blocklist.rfind('/');
    return read_list_names((slash == std::string::npos ? std::string() : blocklist.substr(0, slash + 1)) +
                           "badkeysdata.json");
  }
  // The list a blocklisted key is on: its name, or else its number.
  std::optional<std::string> list_name(const Finding& f) const {
    const auto& names = blocklist_names_[f.blocklist];
    auto it = names.find(f.list);
    if (it == names.end()) return std::nullopt;
    return it->second;
  }

  // The moduli of a stream, the lines without one counted and, verbose, named.
  bool read_moduli(std::FILE* stream, const std::string& name, const std::string& shown) {
    std::size_t file = set_.add_file(name);
    int passed_over = 0;
    bool found = audit::add_hex_moduli(set_, file, stream, [&](int line, audit::ModulusLine why) {
      ++passed_over;
      if (verbose_)
        show_box_format(ui::MB_ICONWARNING, messages::modulus_line_passed_format, shown.c_str(), line,
                        messages::modulus_line_reason(why));
    });
    if (passed_over == 1) show_box_format(ui::MB_ICONWARNING, messages::modulus_line_format, shown.c_str());
    if (passed_over > 1) show_box_format(ui::MB_ICONWARNING, messages::modulus_lines_format, shown.c_str(), passed_over);
    if (!found) set_.files.pop_back();  // a tree's files without a modulus are only counted
    return found;
  }

  void fail_without_modulus(const std::string& name) { fail_reason(name, messages::no_modulus_reason, 0); }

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
      out_.print_text_line(line.c_str());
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
    // A modulus without its exponent has no fingerprint.
    if (k.has_exponent) append_json_string(text, fingerprint(k));
    else text += "null";
    if (k.line != 0) append_json_optional_bytes(text, "host", k.host ? k.host->c_str() : nullptr, code_page_);
    append_json_optional_bytes(text, "comment", k.comment ? k.comment->c_str() : nullptr, code_page_);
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
    out_.print_line(text.c_str());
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

  bool json_, quiet_, moduli_, verbose_;
  FingerprintHash hash_;
  unsigned kinds_;
  int code_page_ = locale_code_page();
  ui::TermOutput& out_;
  audit::KeySet set_;
  audit::KnownLists lists_;
  std::vector<std::map<unsigned, std::string>> blocklist_names_;  // of each of lists_.blocklists
  Progress progress_;
  std::size_t key_files_ = 0, keyless_ = 0, failed_ = 0;
};

}  // namespace

bool kinds_of_list(std::string_view list, unsigned& bits) {
  unsigned named = 0;
  for (std::size_t at = 0; at <= list.size();) {
    std::size_t end = std::min(list.find(',', at), list.size());
    std::string_view name = list.substr(at, end - at);
    const audit::Check* check = audit::check_named(name);
    if (check == nullptr) return false;
    named |= bit_of(check->kind);
    at = end + 1;
  }
  bits = named;
  return true;
}

std::vector<std::string> shipped_known_primes_paths() {
  std::vector<std::string> paths;
  std::string program = program_path();
  if (std::size_t slash = program.rfind('/'); slash != std::string::npos)
    paths.push_back(program.substr(0, slash) + "/../share/qv-keygen/known-primes.txt");
  paths.emplace_back(QVK_KNOWN_PRIMES);
  return paths;
}

int run_audit(const AuditRequest& request, ui::TermOutput& out) {
  unsigned jobs = request.jobs;
  if (jobs == 0) jobs = static_cast<unsigned>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  // What is free before the keys are read: they are counted in the bound.
  std::size_t memory = request.memory != 0 ? request.memory : audit::free_memory();
  Auditor auditor(request, out);
  auditor.lists(request);
  for (const std::string& file : request.files) auditor.operand(file);
  return auditor.report(jobs, memory);
}

}  // namespace qvk
