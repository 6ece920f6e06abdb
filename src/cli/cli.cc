// SPDX-License-Identifier: BSD-2-Clause
#include "cli/cli.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/acting.h"
#include "app/commands.h"
#include "app/dialogs.h"
#include "app/encoding.h"
#include "app/entry.h"
#include "app/texts.h"
#include "audit/audit.h"
#include "audit/check_table.h"
#include "audit/parts.h"
#include "cli/audit.h"
#include "cli/fingerprint.h"
#include "cli/inputs.h"
#include "cli/json.h"
#include "cli/messages.h"
#include "keylib/hostfile.h"
#include "keylib/key_file.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/safe_path.h"
#include "platform/text.h"
#include "platform/xmalloc.h"

namespace qvk {
namespace {

constexpr char program_name[] = "qv-keygen-cli";

constexpr char usage_head[] =
    "Usage: qv-keygen-cli COMMAND FILE\n"
    "       qv-keygen-cli generate [--bits N] [--hash HASH] [--format FORMAT]\n"
    "                [--comment TEXT] [--new-passphrase-file FILE] [--force] FILE\n"
    "       qv-keygen-cli passphrase [--passphrase-file FILE]\n"
    "                [--new-passphrase-file FILE] FILE...\n"
    "       qv-keygen-cli comment [--passphrase-file FILE] [--comment TEXT] FILE\n"
    "       qv-keygen-cli check [--passphrase-file FILE] FILE...\n"
    "       qv-keygen-cli public FILE...\n"
    "       qv-keygen-cli fingerprint [--hash HASH] [--format FORMAT] [--verbose]\n"
    "                FILE...\n"
    "       qv-keygen-cli audit [--jobs N] [--memory SIZE] [--moduli] [--hash HASH]\n"
    "                [--format FORMAT] [--verbose] [--skip KIND,...|--only KIND,...]\n"
    "                [--known-primes FILE]... [--blocklist FILE]... FILE...\n"
    "       qv-keygen-cli passphrase|check|public|fingerprint|audit [OPTION]...\n"
    "                --files0-from=F\n"
    "       qv-keygen-cli COMMAND --encoding CODEPAGE FILE\n"
    "       qv-keygen-cli --help | --version\n"
    "\n"
    "Commands:\n";

constexpr char usage_options[] =
    "\n"
    "Options (a long one may be shortened to a unique beginning):\n";

constexpr char usage_tail[] =
    "  --           end the options: what follows is COMMAND or FILE\n"
    "\n"
    "SSH protocol 1 is obsolete and weak: these keys are for devices that speak\n"
    "nothing newer.\n"
    "What no option gives (passphrases, comments, answers) is read from standard\n"
    "input, one line each.\n"
    "Exit status: 0 done; 1 failed or canceled; 2 wrong usage. For check: 0 the\n"
    "passphrase opens every FILE, 1 it does not open one, 4 a FILE could not be\n"
    "read or holds no key, 5 both. For audit, the sum of: 1 a weak key found, 4 a\n"
    "FILE could not be read, a FILE named held no key, or no key was read at all.\n";

constexpr char version[] =
    "qv-keygen-cli " QVK_VERSION "\n"
    "Copyright 2026 The QV-keygen developers\n"
    "License: BSD-2-Clause.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

constexpr unsigned default_bits = 1024, fewest_bits = 1024, most_bits = 8192, fewest_strong_bits = 2048;

// The commands, as bits, for the options that belong to some of them.
enum CommandBit : unsigned {
  generate_bit = 1,
  passphrase_bit = 2,
  comment_bit = 4,
  fingerprint_bit = 8,
  public_bit = 16,
  check_bit = 32,
  audit_bit = 64,
};

// What the command line asks for, besides the command and identity_path.
struct Request {
  ui::TermBackend& term;
  unsigned bits = default_bits;
  FingerprintHash hash = FingerprintHash::md5;
  FingerprintFormat format = FingerprintFormat::text;
  int code_page = 0;  // --encoding's, to show stored comments in; 0 for none given
  bool quiet = false, verbose = false, force = false;
  const char* passphrase_file = nullptr;
  const char* new_passphrase_file = nullptr;
  const char* comment = nullptr;
  const char* files0_from = nullptr;
  std::vector<std::string> files{};
  unsigned jobs = 0;  // audit's threads; 0 for every online CPU
  std::size_t memory = 0;  // audit's bound on its resident size; 0 for what is free
  bool moduli = false;     // audit's files hold hexadecimal moduli
  unsigned skip_kinds = 0, only_kinds = 0;  // audit's, as AuditRequest::kinds has them; 0: none given
  std::vector<std::string> known_primes{}, blocklists{};  // audit's lists, each option as often as given
  // --help or --version: printed at once, and the program ends.
  std::string (*show)() = nullptr;
};

// One option. Its value (when it takes one) goes to take, which stores it in the request or
// says what is wrong with it.
struct Option {
  const char* name;        // long name, without "--"
  char short_name;         // 0: none
  const char* value_name;  // in --help, e.g. "N"; null for an option without a value
  const char* value_kind;  // in "option '--bits' needs a number"
  unsigned commands;       // CommandBit of the commands it belongs to; 0 for all
  const char* help;        // its text in --help
  bool (*take)(Request& request, const char* value, std::string& problem);
  bool lists_kinds = false;  // its help ends with the names of the audit's kinds
};

std::string usage_text();
std::string version_text() { return version; }

// "a", "a and b", "a, b and c".
std::string as_list(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::size_t k = 0; k < names.size(); ++k)
    text += std::string(k == 0 ? "" : k + 1 == names.size() ? " and " : ", ") + std::string(names[k]);
  return text;
}

// The audit's kinds, from its own list.
std::string kind_names() {
  std::vector<std::string_view> names;
  for (const audit::Check& c : audit::checks()) names.push_back(c.name);
  return as_list(names);
}

// A whole decimal number in range, nothing else.
bool take_bits(Request& r, const char* value, std::string& problem) {
  std::string_view text = value;
  unsigned bits = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bits);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || bits < fewest_bits ||
      bits > most_bits) {
    problem = "takes a number from 1024 to 8192";
    return false;
  }
  r.bits = bits;
  return true;
}

bool take_hash(Request& r, const char* value, std::string& problem) {
  std::string_view text = value;
  if (text != "md5" && text != "sha256") {
    problem = "takes md5 or sha256";
    return false;
  }
  r.hash = text == "md5" ? FingerprintHash::md5 : FingerprintHash::sha256;
  return true;
}

bool take_format(Request& r, const char* value, std::string& problem) {
  std::string_view text = value;
  if (text != "text" && text != "json") {
    problem = "takes text or json";
    return false;
  }
  r.format = text == "text" ? FingerprintFormat::text : FingerprintFormat::json;
  return true;
}

bool take_jobs(Request& r, const char* value, std::string& problem) {
  unsigned jobs = 0;
  const char* end = value + std::strlen(value);
  auto [stop, error] = std::from_chars(value, end, jobs);
  if (error != std::errc() || stop != end || jobs < 1 || jobs > 1024) {
    problem = "takes a number from 1 to 1024";
    return false;
  }
  r.jobs = jobs;
  return true;
}

// A number of bytes, with K, M or G for KiB, MiB or GiB.
bool take_memory(Request& r, const char* value, std::string& problem) {
  std::string_view text = value;
  std::size_t size = 0;
  auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  std::string_view unit = text.substr(static_cast<std::size_t>(stop - text.data()));
  int shift = unit.empty() ? 0 : unit == "K" || unit == "k" ? 10 : unit == "M" || unit == "m" ? 20 : unit == "G" || unit == "g" ? 30 : -1;
  bool fits = error == std::errc{} && stop != text.data() && shift >= 0 && size <= (SIZE_MAX >> shift);
  if (!fits || (size << shift) < audit::least_memory) {
    problem = "takes a size of at least " + std::to_string(audit::least_memory >> 20) + "M (K, M, G: KiB, MiB, GiB)";
    return false;
  }
  r.memory = size << shift;
  return true;
}

bool take_encoding(Request& r, const char* value, std::string& problem) {
  if (set_store_encoding(value)) {
    int page = code_page_by_name(value);
    r.code_page = page == code_page_utf8 ? 0 : page;
    return true;
  }
  problem = "takes UTF-8 or a Windows code page: CP874, CP932, CP936, CP949, CP950, CP1250 to CP1258";
  return false;
}

template <unsigned Request::*field>
bool take_kinds(Request& r, const char* value, std::string& problem) {
  unsigned bits = 0;
  if (!kinds_of_list(value, bits)) {
    problem = "takes kinds separated by commas, of " + kind_names();
    return false;
  }
  r.*field |= bits;
  return true;
}

template <const char* Request::*field>
bool take_text(Request& r, const char* value, std::string&) {
  r.*field = value;
  return true;
}

template <std::vector<std::string> Request::*field>
bool take_list(Request& r, const char* value, std::string&) {
  (r.*field).emplace_back(value);
  return true;
}

template <bool Request::*field>
bool take_flag(Request& r, const char*, std::string&) {
  r.*field = true;
  return true;
}

constexpr Option options[] = {
    {"bits", 0, "N", "a number", generate_bit, "generate a key of N bits, 1024 to 8192 (default 1024)", take_bits},
    {"hash", 0, "HASH", "a value", generate_bit | fingerprint_bit | audit_bit,
     "the fingerprint's hash: md5 (default) or sha256", take_hash},
    {"format", 0, "FORMAT", "a value", generate_bit | fingerprint_bit | audit_bit,
     "the output of fingerprint, audit and generate: text (default) or json", take_format},
    {"jobs", 0, "N", "a number", audit_bit, "audit with N threads (default: every online CPU)", take_jobs},
    {"memory", 0, "SIZE", "a size", audit_bit,
     "audit within SIZE of memory (K, M, G; default: what is free at\nthe start, less a margin): a larger set in parts",
     take_memory},
    {"moduli", 0, nullptr, nullptr, audit_bit,
     "audit reads each FILE as hexadecimal moduli, one per line;\nwithout exponents, their checks are left out",
     take_flag<&Request::moduli>},
    {"skip", 0, "KIND,...", "a list of kinds", audit_bit, "audit without the findings of these kinds:",
     take_kinds<&Request::skip_kinds>, true},
    {"only", 0, "KIND,...", "a list of kinds", audit_bit, "audit for the findings of these kinds only:",
     take_kinds<&Request::only_kinds>, true},
    {"known-primes", 0, "FILE", "a file", audit_bit,
     "audit also against the known primes of FILE (products in\nhexadecimal, one a line); repeatable",
     take_list<&Request::known_primes>},
    {"blocklist", 0, "FILE", "a file", audit_bit,
     "audit also against the blocklist FILE of compromised keys (as\nbadkeys --update-bl writes it); repeatable",
     take_list<&Request::blocklists>},
    {"encoding", 0, "CODEPAGE", "a code page", generate_bit | passphrase_bit | comment_bit | fingerprint_bit | public_bit,
     "store the new passphrase and comment in that Windows code page\n"
     "(CP1250 to CP1258, CP874, CP932, CP936, CP949, CP950), for\n"
     "programs that read them as 8-bit text; UTF-8 is the default;\n"
     "fingerprint and public show stored comments decoded from it",
     take_encoding},
    {"passphrase-file", 0, "FILE", "a file", passphrase_bit | comment_bit | check_bit,
     "the passphrase: the first line of FILE (/dev/fd/N: of a\ndescriptor)", take_text<&Request::passphrase_file>},
    {"new-passphrase-file", 0, "FILE", "a file", generate_bit | passphrase_bit,
     "the new passphrase: the first line of FILE", take_text<&Request::new_passphrase_file>},
    {"comment", 0, "TEXT", "a text", generate_bit | comment_bit, "the new comment", take_text<&Request::comment>},
    {"force", 0, nullptr, nullptr, generate_bit, "replace an existing file without asking", take_flag<&Request::force>},
    {"files0-from", 0, "F", "a file", passphrase_bit | check_bit | public_bit | fingerprint_bit | audit_bit,
     "read the names of the files from F, each ended by a zero byte;\n- reads them from standard input",
     take_text<&Request::files0_from>},
    {"quiet", 'q', nullptr, nullptr, 0, "show results and errors only", take_flag<&Request::quiet>},
    {"verbose", 0, nullptr, nullptr, fingerprint_bit | audit_bit,
     "name each key line (audit: modulus line) passed over, with its\nnumber and why",
     take_flag<&Request::verbose>},
    {"help", 'h', nullptr, nullptr, 0, "show this help and end",
     [](Request& r, const char*, std::string&) { return (r.show = usage_text), true; }},
    {"version", 0, nullptr, nullptr, 0, "show the version and end",
     [](Request& r, const char*, std::string&) { return (r.show = version_text), true; }},
};

Outcome show_public_line(const Request& r);
Outcome generate(const Request& r);

// How a command takes its files.
enum class Files {
  one,   // FILE: the command runs on identity_path
  each,  // FILE...: the command runs on each in turn, as on one; a failure does not stop the others
  all,   // FILE...: the command takes them all at once
};

struct Command {
  std::string_view name;
  unsigned bit;
  const char* help;  // its text in --help
  // one and each: the command on identity_path; all: every file, giving the exit status.
  Outcome (*run)(const Request&);
  int (*run_all)(const Request&);
  // What it does with FILE and the FILE.pub beside it, for who acts on them (a command of
  // many files decides for each).
  PathUse use;
  Files files = Files::one;
  bool makes_key = false;  // only such a command needs to know that key generation works
  bool dash_is_stdin = false;  // FILE "-" is standard input, which no owner of a path reads
  // Its information names no file: with several files, each line begins with "FILE: ".
  bool names_results = false;
  // The exit status where a file cannot be read or holds no key, or a file an option names
  // cannot be read.
  int unread_status = cli_failed;
};
constexpr Command commands[] = {
    {"generate", generate_bit, "make a new RSA key, save it in the identity file FILE\nand its public key line in FILE.pub",
     generate, nullptr, PathUse::saves_with_public, Files::one, true},
    {"passphrase", passphrase_bit, "change the passphrase of each identity file FILE",
     [](const Request&) { return cmd_change_passphrase(); }, nullptr, PathUse::saves, Files::each, false, false, true},
    {"comment", comment_bit, "change the comment of the identity file FILE, rewrite FILE.pub",
     [](const Request&) { return cmd_change_comment(); }, nullptr, PathUse::saves_with_public},
    {"check", check_bit, "tell whether the passphrase opens each identity file FILE;\nnothing is changed",
     [](const Request&) { return cmd_check_passphrase(); }, nullptr, PathUse::reads, Files::each, false, false, false,
     cli_unreadable},
    {"fingerprint", fingerprint_bit,
     "show size, fingerprint and comment of the key in each FILE, or\nof each key line in it; - reads standard input",
     nullptr,
     [](const Request& r) {
       FingerprintRequest shown{r.files, r.hash, r.format, r.code_page, r.quiet, r.verbose};
       return show_fingerprints(shown, r.term.output()) ? cli_done : cli_failed;
     },
     PathUse::reads, Files::all},
    {"public", public_bit,
     "show the public key line of each identity file FILE, as FILE.pub\nholds it; no passphrase is asked; - reads "
     "standard input",
     show_public_line, nullptr, PathUse::reads, Files::each, false, true},
    {"audit", audit_bit,
     "find the weak keys among the keys of every FILE and of every\nfile below a folder FILE (the kinds of findings: below)",
     nullptr,
     [](const Request& r) {
       unsigned kinds = (r.only_kinds != 0 ? r.only_kinds : ~0u) & ~r.skip_kinds;
       return run_audit({r.files, r.hash, r.format, r.jobs, r.quiet, r.moduli, r.verbose, r.memory, kinds,
                         r.known_primes, r.blocklists},
                        r.term.output());
     },
     PathUse::reads, Files::all, false, false, false, cli_unreadable},
};

// Lines of help in a column: the first after left, the others below it.
std::string help_lines(std::string left, std::string text) {
  constexpr std::size_t help_column = 15;
  // A long one takes a line of its own, its help below it.
  if (left.size() + 2 > help_column) left += "\n" + std::string(help_column, ' ');
  else left.resize(help_column, ' ');
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
    text.insert(at + 1, help_column, ' ');
  return left + text + "\n";
}

// Words on lines that fit beside the help column.
std::string filled(const std::string& words) {
  constexpr std::size_t width = 64;
  std::string text, line;
  for (std::size_t at = 0; at < words.size();) {
    std::size_t end = std::min(words.find(' ', at), words.size());
    std::string word = words.substr(at, end - at);
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      text += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    at = end + 1;
  }
  return text + line;
}

std::string usage_text() {
  std::string text = usage_head;
  for (const Command& c : commands) text += help_lines("  " + std::string(c.name), c.help);
  text += usage_options;
  for (const Option& o : options) {
    std::string left = "  ";
    if (o.short_name != 0) left += std::string("-") + o.short_name + ", ";
    left += std::string("--") + o.name;
    if (o.value_name != nullptr) left += std::string(" ") + o.value_name;
    text += help_lines(left, o.lists_kinds ? std::string(o.help) + "\n" + filled(kind_names()) : o.help);
  }
  text += usage_tail;
  // The audit's kinds, from its table of checks, each explanation wrapped to the help column.
  text += "\nKinds of audit findings (all weak but same-key):\n";
  for (const audit::Check& c : audit::checks()) {
    std::string wrapped;
    std::string_view rest = c.explanation;
    constexpr std::size_t width = 63;
    while (rest.size() > width) {
      std::size_t cut = rest.rfind(' ', width);
      if (cut == std::string_view::npos) cut = rest.find(' ');
      if (cut == std::string_view::npos) break;
      wrapped += std::string(rest.substr(0, cut)) + "\n";
      rest.remove_prefix(cut + 1);
    }
    wrapped += rest;
    text += help_lines(std::string("  ") + c.name, wrapped.c_str());
  }
  return text;
}

// The public key line of the identity file's public half, by the writer of the public key
// file. With --encoding, a stored comment that is no UTF-8 is shown decoded.
void print_public_line(const Request& r, const RsaKey& key, const char* comment) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* line = open_memstream(&text, &size);
  if (line == nullptr) log_fatal("public: out of memory");
  std::string shown = comment;
  if (r.code_page != 0) shown = decoded_text(shown, r.code_page);
  int written = write_public_key_line(line, key.e.get(), key.n.get(), shown.c_str());
  if (std::fclose(line) != 0 || !written) log_fatal("public: out of memory");
  if (size > 0 && text[size - 1] == '\n') text[size - 1] = '\0';
  if (r.code_page != 0) r.term.output().print_text_line(text);
  else r.term.output().print_line(text);
  std::free(text);
}

// Shows the public key line of the identity file at identity_path ("-": standard input);
// failed when it is none.
Outcome show_public_line(const Request& r) {
  KeyFileVisitor visit{.identity = [&r](const RsaKey& key, const char* comment, const IdentityLock*) {
    print_public_line(r, key, comment);
  }};
  NoKey why = std::string_view(identity_path) == "-" ? read_key_stream(STDIN_FILENO, visit)
                                                     : read_key_file(identity_path, visit);
  if (why.found()) return Outcome::done;
  tell_file_failed(identity_path, messages::no_key_text(why), 0, nullptr);
  return Outcome::failed;
}

Outcome generate(const Request& r) {
  Outcome made = cmd_generate_key_bits(r.bits, r.hash);
  // Told of a key made, after what was saved.
  if (made == Outcome::done && r.bits < fewest_strong_bits) show_box_format(ui::MB_ICONWARNING, "%s", messages::weak_key_note);
  return made;
}

int misused(const std::string& problem) {
  std::fprintf(stderr, messages::misused_format, program_name, problem.c_str(),
               program_name, program_name);
  return cli_misused;
}

// --help and --version: their text, and the failure to write it told like any other.
int print_and_end(const std::string& text) {
  bool written = std::fputs(text.c_str(), stdout) >= 0;
  written = std::fflush(stdout) == 0 && written;
  if (written) return cli_done;
  std::fprintf(stderr, messages::output_failed_format, program_name, std::strerror(errno));
  return cli_failed;
}

std::string names_of(unsigned command_bits) {
  std::vector<std::string_view> names;
  for (const Command& c : commands)
    if (command_bits & c.bit) names.push_back(c.name);
  return as_list(names);
}

// What is wrong with an option getopt_long did not take: unknown, ambiguous, or its value.
std::string option_problem(const char* arg) {
  std::string_view text = arg;
  if (!text.starts_with("--")) return "unknown option '" + escaped_controls(text) + "'";
  std::string_view name = text.substr(2, text.find('=') == std::string_view::npos ? text.npos : text.find('=') - 2);
  std::vector<const Option*> matches;
  for (const Option& o : options)
    if (std::string_view(o.name).starts_with(name)) matches.push_back(&o);
  if (matches.size() > 1) {
    std::string list;
    for (const Option* o : matches) list += std::string(list.empty() ? "" : ", ") + "--" + o->name;
    return "option '--" + escaped_controls(name) + "' is ambiguous: " + list;
  }
  if (matches.size() == 1 && text.find('=') != std::string_view::npos && matches[0]->value_name == nullptr)
    return "option '--" + std::string(matches[0]->name) + "' takes no value";
  return "unknown option '" + escaped_controls(text) + "'";
}

// A command that makes a key runs the self-test beside its questions and the key's making;
// the key is saved only once the test has passed.
SelfTest* running_self_test = nullptr;

bool self_test_passed() {
  if (running_self_test->result() != 0) return true;
  ui::backend().message_box(nullptr, texts::rsa_alive_failed, texts::caption, ui::MB_ICONERROR);
  return false;
}

// Set when the file a command works on was found to be no identity file it could read.
bool no_identity_told = false;

void tell_no_key_noted(const char* path, const NoKey& why) {
  no_identity_told = true;
  show_box_format(ui::MB_ICONERROR, texts::file_reason_format, shown_path(path).c_str(), messages::no_key_text(why));
}

// Runs a command of one file, or of each file in turn, on identity_path: its exit status, the
// worst of all (for check, 1 and 4 together where both happened).
int run_on_each(const Command& command, const Request& request) {
  bool several = request.files.size() > 1;
  // A folder's path is looked up once for all its files, for the commands that only read.
  std::optional<DecisionBatch> batch;
  if (command.use == PathUse::reads) batch.emplace();
  int status = cli_done;
  for (const std::string& file : request.files) {
    std::string shown = file == "-" && command.dash_is_stdin ? messages::standard_input : shown_path(file.c_str());
    if (several) request.term.set_subject(shown + ": ", command.names_results ? shown + ": " : "");
    // Names from --files0-from that cannot be a FILE are told as fingerprint tells them.
    if (file.empty() || file.size() > longest_identity_path) {
      show_box_format(ui::MB_ICONERROR, texts::file_reason_format, shown.c_str(),
                      file.empty() ? messages::zero_length_name : std::strerror(ENAMETOOLONG));
      status |= command.unread_status;
      continue;
    }
    strlcpy(identity_path, file.c_str(), identity_path_size);
    no_identity_told = false;
    bool ran = false;
    auto run = [&] {
      ran = true;
      return command.run(request);
    };
    // Standard input has no owner.
    Outcome outcome = command.dash_is_stdin && file == "-" ? run() : run_as_path_owner(run, command.use);
    if (outcome != Outcome::done) status |= !ran || no_identity_told ? command.unread_status : cli_failed;
  }
  request.term.set_subject("", "");
  return status;
}

}  // namespace

int run_keygen_cli(int argc, char** argv, ui::TermBackend& term, int (*self_test)()) {
  log_set_stderr_prefix("qv-keygen-cli: ");
  reset_store_encoding();
  // The table as getopt_long takes it: an option is told by its index, past every character.
  std::vector<option> table;
  std::string short_options = "-:";  // operands in order, as code 1; a missing value as ':'
  constexpr int first_index = 256;
  for (std::size_t k = 0; k < std::size(options); ++k) {
    const Option& o = options[k];
    table.push_back({o.name, o.value_name ? required_argument : no_argument, nullptr, first_index + static_cast<int>(k)});
    if (o.short_name != 0) short_options += std::string(1, o.short_name) + (o.value_name ? ":" : "");
  }
  table.push_back({nullptr, 0, nullptr, 0});

  // Options anywhere before "--", as GNU programs take them; each acts where it stands.
  Request request{.term = term};
  unsigned given = 0;  // indexes of the options given, as bits
  std::vector<std::string> operands;
  opterr = 0;
  optind = 0;  // a fresh start for each run
  for (;;) {
    int at = optind == 0 ? 1 : optind;
    int code = getopt_long(argc, argv, short_options.c_str(), table.data(), nullptr);
    if (code == -1) break;
    if (code == 1) {
      operands.emplace_back(optarg);
      continue;
    }
    // An option getopt_long took, or (':') one whose value is missing: by its index or letter.
    int which = code == ':' ? optopt : code;
    const Option* o = nullptr;
    for (const Option& s : options)
      if (which == first_index + (&s - options) || (s.short_name != 0 && which == s.short_name)) o = &s;
    if (o == nullptr || code == '?') return misused(option_problem(argv[at]));
    if (code == ':') return misused("option '--" + std::string(o->name) + "' needs " + o->value_kind);
    std::string problem;
    if (!o->take(request, optarg, problem))
      return misused("--" + std::string(o->name) + " " + problem + ", not '" + escaped_controls(optarg) + "'");
    if (request.show != nullptr) return print_and_end(request.show());
    given |= 1u << (o - options);
  }
  operands.insert(operands.end(), argv + optind, argv + argc);

  if (operands.empty()) return misused(messages::missing_command);
  const Command* command = nullptr;
  for (const Command& c : commands)
    if (c.name == operands[0]) command = &c;
  if (command == nullptr) return misused("unknown command '" + escaped_controls(operands[0]) + "'");
  for (std::size_t k = 0; k < std::size(options); ++k)
    if ((given & (1u << k)) && options[k].commands != 0 && !(options[k].commands & command->bit))
      return misused("--" + std::string(options[k].name) + " is an option of " + names_of(options[k].commands) +
                     " only");
  if (request.skip_kinds != 0 && request.only_kinds != 0) return misused(messages::skip_and_only);
  if (request.files0_from != nullptr) {
    if (operands.size() > 1) return misused(messages::files_and_files0_from);
  } else {
    if (operands.size() < 2) return misused(messages::missing_file);
    if (operands.size() > 2 && command->files == Files::one) return misused(messages::too_many_arguments);
  }
  request.files.assign(operands.begin() + 1, operands.end());
  for (const std::string& file : request.files) {
    if (file.empty()) return misused(messages::file_empty);
    if (file.size() > longest_identity_path)
      return misused("FILE is longer than " + std::to_string(longest_identity_path) + " bytes");
  }
  std::string comment;
  if (request.comment != nullptr) {
    if (!term.text_from_terminal(request.comment, comment))
      return misused(messages::comment_not_text);
    request.comment = comment.c_str();
  }
  // What the options name is read before anything is asked: a file that cannot be read
  // stops the command before it starts.
  if (request.files0_from != nullptr && !read_names(request.files0_from, request.files)) return command->unread_status;
  SecretText passphrase, new_passphrase;
  if (request.passphrase_file != nullptr && !(passphrase = read_passphrase_file(request.passphrase_file, term)))
    return command->unread_status;
  if (request.new_passphrase_file != nullptr &&
      !(new_passphrase = read_passphrase_file(request.new_passphrase_file, term)))
    return command->unread_status;

  std::optional<SelfTest> self_test_run;
  if (command->makes_key) self_test_run.emplace(self_test);
  running_self_test = self_test_run ? &*self_test_run : nullptr;
  term.set_quiet(request.quiet);
  // Standard output holds the JSON objects only.
  bool json_key = command->makes_key && request.format == FingerprintFormat::json;
  term.set_information_to_err(json_key);
  // A script's lines are answered in order: after a mismatch the next line is no passphrase.
  const FrontEnd terminal{.questions_first = true,
                          .ask_again_after_mismatch = term.input_is_terminal(),
                          .public_key_reason = true,
                          .tell_no_key = tell_no_key_noted,
                          .key_generation_works = command->makes_key ? self_test_passed : nullptr,
                          .tell_may_take_long = false,
                          .try_again_always = false,
                          .passphrase = passphrase.get(),
                          .new_passphrase = new_passphrase.get(),
                          .comment = request.comment,
                          .overwrite = request.force,
                          .tell_not_overwritten = !term.input_is_terminal(),
                          .name_file = true};
  commands_set_front_end(&terminal);
  // fingerprint and audit decide who reads for each of their files.
  int status = command->files == Files::all ? command->run_all(request) : run_on_each(*command, request);
  commands_set_front_end(nullptr);
  running_self_test = nullptr;
  passphrase.reset();
  new_passphrase.reset();
  // The new key's object, read back as fingerprint reads it.
  if (json_key && status == cli_done) {
    FingerprintRequest shown{request.files, request.hash, FingerprintFormat::json, request.code_page, true};
    if (!show_fingerprints(shown, term.output())) status = cli_failed;
  }
  term.set_information_to_err(false);
  if (!term.output().flush()) {
    std::fprintf(stderr, messages::output_failed_format, program_name, std::strerror(term.output().out_error()));
    return cli_failed;
  }
  return status;
}

}  // namespace qvk
