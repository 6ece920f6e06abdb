// SPDX-License-Identifier: BSD-2-Clause
#include "cli/cli.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/acting.h"
#include "app/commands.h"
#include "app/dialogs.h"
#include "app/encoding.h"
#include "app/texts.h"
#include "cli/audit.h"
#include "cli/fingerprint.h"
#include "keylib/authfile.h"
#include "keylib/hostfile.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/xmalloc.h"

namespace qvk {
namespace {

constexpr char program_name[] = "qv-keygen-cli";

constexpr char usage_head[] =
    "Usage: qv-keygen-cli COMMAND FILE\n"
    "       qv-keygen-cli generate [--bits N] [--hash HASH] FILE\n"
    "       qv-keygen-cli fingerprint [--hash HASH] [--format FORMAT] FILE...\n"
    "       qv-keygen-cli audit [--jobs N] [--hash HASH] [--format FORMAT] FILE...\n"
    "       qv-keygen-cli generate|passphrase|comment --encoding CODEPAGE FILE\n"
    "       qv-keygen-cli --help | --version\n"
    "\n"
    "Commands:\n"
    "  generate     make a new RSA key, save it in the identity file FILE\n"
    "               and its public key line in FILE.pub\n"
    "  passphrase   change the passphrase of the identity file FILE\n"
    "  comment      change the comment of the identity file FILE, rewrite FILE.pub\n"
    "  fingerprint  show size, fingerprint and comment of the key in each FILE, or\n"
    "               of each key line in it; - reads key lines from standard input\n"
    "  public       show the public key line of the identity file FILE, as FILE.pub\n"
    "               holds it; no passphrase is asked\n"
    "  audit        find the weak keys among the keys of every FILE and of every\n"
    "               file below a folder FILE: shared primes, the same key, close\n"
    "               primes, small factors, short keys, bad exponents\n"
    "\n"
    "Options (a long one may be shortened to a unique beginning):\n";

constexpr char usage_tail[] =
    "  --           end the options: what follows is COMMAND or FILE\n"
    "\n"
    "Passphrases, comments and answers are read from standard input, one line each.\n"
    "Exit status: 0 done, 1 failed or canceled, 2 wrong usage.\n";

constexpr char version[] =
    "qv-keygen-cli " QVK_VERSION "\n"
    "Copyright 2026 The QV-keygen developers\n"
    "License: BSD-2-Clause.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

constexpr unsigned default_bits = 1024, fewest_bits = 1024, most_bits = 8192;

// The commands, as bits, for the options that belong to some of them.
enum CommandBit : unsigned {
  generate_bit = 1,
  passphrase_bit = 2,
  comment_bit = 4,
  fingerprint_bit = 8,
  public_bit = 16,
  audit_bit = 32,
};

// What the command line asks for, besides the command and identity_path.
struct Request {
  ui::TermBackend& term;
  unsigned bits = default_bits;
  FingerprintHash hash = FingerprintHash::md5;
  FingerprintFormat format = FingerprintFormat::text;
  std::vector<std::string> files{};
  unsigned jobs = 0;  // audit's threads; 0 for every online CPU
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
};

std::string usage_text();
std::string version_text() { return version; }

// A whole decimal number in range, nothing else.
bool take_bits(Request& r, const char* value, std::string& problem) {
  std::string text = value;
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
      std::strtoul(text.c_str(), nullptr, 10) < fewest_bits || std::strtoul(text.c_str(), nullptr, 10) > most_bits) {
    problem = "takes a number from 1024 to 8192";
    return false;
  }
  r.bits = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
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
  std::string text = value;
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos ||
      std::strtoul(text.c_str(), nullptr, 10) < 1 || std::strtoul(text.c_str(), nullptr, 10) > 1024) {
    problem = "takes a number from 1 to 1024";
    return false;
  }
  r.jobs = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
  return true;
}

bool take_encoding(Request&, const char* value, std::string& problem) {
  if (set_store_encoding(value)) return true;
  problem = "takes UTF-8 or a Windows code page: CP874, CP932, CP936, CP949, CP950, CP1250 to CP1258";
  return false;
}

constexpr Option options[] = {
    {"bits", 0, "N", "a number", generate_bit, "generate a key of N bits, 1024 to 8192 (default 1024)", take_bits},
    {"hash", 0, "HASH", "a value", generate_bit | fingerprint_bit | audit_bit,
     "the fingerprint's hash: md5 (default) or sha256", take_hash},
    {"format", 0, "FORMAT", "a value", fingerprint_bit | audit_bit,
     "fingerprint's and audit's output: text (default) or json", take_format},
    {"jobs", 0, "N", "a number", audit_bit, "audit with N threads (default: every online CPU)", take_jobs},
    {"encoding", 0, "CODEPAGE", "a code page", generate_bit | passphrase_bit | comment_bit,
     "store the new passphrase and comment in that Windows code page\n"
     "(CP1250 to CP1258, CP874, CP932, CP936, CP949, CP950), for\n"
     "programs that read them as 8-bit text; UTF-8 is the default",
     take_encoding},
    {"help", 'h', nullptr, nullptr, 0, "show this help and end",
     [](Request& r, const char*, std::string&) { return (r.show = usage_text), true; }},
    {"version", 0, nullptr, nullptr, 0, "show the version and end",
     [](Request& r, const char*, std::string&) { return (r.show = version_text), true; }},
};

std::string usage_text() {
  constexpr std::size_t help_column = 15;
  std::string text = usage_head;
  for (const Option& o : options) {
    std::string left = "  ";
    if (o.short_name != 0) left += std::string("-") + o.short_name + ", ";
    left += std::string("--") + o.name;
    if (o.value_name != nullptr) left += std::string(" ") + o.value_name;
    // A long one takes a line of its own, its help below it as the commands have theirs.
    if (left.size() + 2 > help_column) left += "\n";
    left.resize(left.size() > help_column ? left.size() + help_column : help_column, ' ');
    // A help of several lines goes on below, in its column.
    std::string help = o.help;
    for (std::size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1))
      help.insert(at + 1, help_column, ' ');
    text += left + help + "\n";
  }
  return text + usage_tail;
}

Outcome show_public_line(const Request& r);

struct Command {
  std::string_view name;
  unsigned bit;
  Outcome (*run)(const Request&);
  bool makes_key;  // only such a command needs to know that key generation works
  bool many_files = false;
};
constexpr Command commands[] = {
    {"generate", generate_bit, [](const Request& r) { return cmd_generate_key_bits(r.bits, r.hash); }, true},
    {"passphrase", passphrase_bit, [](const Request&) { return cmd_change_passphrase(); }, false},
    {"comment", comment_bit, [](const Request&) { return cmd_change_comment(); }, false},
    {"fingerprint", fingerprint_bit,
     [](const Request& r) {
       return show_fingerprints({r.files, r.hash, r.format}, r.term) ? Outcome::done : Outcome::failed;
     },
     false, true},
    {"public", public_bit, show_public_line, false},
    {"audit", audit_bit,
     [](const Request& r) {
       return run_audit({r.files, r.hash, r.format, r.jobs}, r.term) ? Outcome::done : Outcome::failed;
     },
     false, true},
};

// Shows the public key line of the identity file at identity_path; failed when it is none.
Outcome show_public_line(const Request& r) {
  RsaKey key;
  char* found = nullptr;
  if (!identity_load_public(identity_path, key, &found)) {
    tell_no_identity(identity_path);
    return Outcome::failed;
  }
  XText comment(found);
  // The very line the public key file gets, by the writer of that file.
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* line = open_memstream(&text, &size);
  if (line == nullptr) log_fatal("public: out of memory");
  int written = write_public_key_line(line, key.e.get(), key.n.get(), comment ? comment.get() : "");
  if (std::fclose(line) != 0 || !written) log_fatal("public: out of memory");
  if (size > 0 && text[size - 1] == '\n') text[size - 1] = '\0';
  r.term.print_line(text);
  std::free(text);
  return Outcome::done;
}

int misused(const std::string& problem) {
  std::fprintf(stderr, "%s: %s\n%s: Try '%s --help' for more information.\n", program_name, problem.c_str(),
               program_name, program_name);
  return cli_misused;
}

// --help and --version: their text, and the failure to write it told like any other.
int print_and_end(const std::string& text) {
  bool written = std::fputs(text.c_str(), stdout) >= 0;
  written = std::fflush(stdout) == 0 && written;
  if (written) return cli_done;
  std::fprintf(stderr, "%s: standard output: %s\n", program_name, std::strerror(errno));
  return cli_failed;
}

std::string names_of(unsigned command_bits) {
  std::vector<std::string_view> names;
  for (const Command& c : commands)
    if (command_bits & c.bit) names.push_back(c.name);
  std::string text;
  for (std::size_t k = 0; k < names.size(); ++k)
    text += std::string(k == 0 ? "" : k + 1 == names.size() ? " and " : ", ") + std::string(names[k]);
  return text;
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

  if (operands.empty()) return misused("missing COMMAND");
  const Command* command = nullptr;
  for (const Command& c : commands)
    if (c.name == operands[0]) command = &c;
  if (command == nullptr) return misused("unknown command '" + escaped_controls(operands[0]) + "'");
  for (std::size_t k = 0; k < std::size(options); ++k)
    if ((given & (1u << k)) && options[k].commands != 0 && !(options[k].commands & command->bit))
      return misused("--" + std::string(options[k].name) + " is an option of " + names_of(options[k].commands) +
                     " only");
  if (operands.size() < 2) return misused("missing FILE");
  if (operands.size() > 2 && !command->many_files) return misused("too many arguments");
  request.files.assign(operands.begin() + 1, operands.end());
  for (const std::string& file : request.files) {
    if (file.empty()) return misused("FILE is empty");
    if (file.size() > longest_identity_path)
      return misused("FILE is longer than " + std::to_string(longest_identity_path) + " bytes");
  }
  strlcpy(identity_path, request.files[0].c_str(), identity_path_size);

  if (command->makes_key && !self_test()) {
    ui::backend().message_box(nullptr, texts::rsa_alive_failed, texts::caption, ui::MB_ICONERROR);
    return cli_failed;
  }
  // A script's lines are answered in order: after a mismatch the next line is no passphrase.
  const FrontEnd terminal{.questions_first = true,
                          .ask_again_after_mismatch = term.input_is_terminal(),
                          .public_key_reason = true,
                          .tell_no_identity = tell_no_identity};
  commands_set_front_end(&terminal);
  // fingerprint decides who reads for each of its files.
  bool reads_only = command->name == "fingerprint" || command->name == "public";
  Outcome outcome = command->many_files ? command->run(request)
                                        : run_as_path_owner([&] { return command->run(request); },
                                                            reads_only ? texts::path_refused_format
                                                                       : texts::saving_failed_format);
  commands_set_front_end(nullptr);
  if (!term.flush()) {
    std::fprintf(stderr, "%s: standard output: %s\n", program_name, std::strerror(term.out_error()));
    return cli_failed;
  }
  return outcome == Outcome::done ? cli_done : cli_failed;
}

}  // namespace qvk
