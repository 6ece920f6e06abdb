// SPDX-License-Identifier: BSD-2-Clause
#include "cli/cli.h"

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
#include "app/texts.h"
#include "keylib/authfile.h"
#include "keylib/hostfile.h"
#include "platform/log.h"
#include "platform/xmalloc.h"

namespace qvk {
namespace {

constexpr char program_name[] = "qv-keygen-cli";

constexpr char usage[] =
    "Usage: qv-keygen-cli COMMAND FILE\n"
    "       qv-keygen-cli generate [--bits N] FILE\n"
    "       qv-keygen-cli --help | --version\n"
    "\n"
    "Commands:\n"
    "  generate     make a new RSA key, save it in the identity file FILE\n"
    "               and its public key line in FILE.pub\n"
    "  passphrase   change the passphrase of the identity file FILE\n"
    "  comment      change the comment of the identity file FILE, rewrite FILE.pub\n"
    "  fingerprint  show size, fingerprint and comment of the key in FILE, or of\n"
    "               each key line in it\n"
    "  public       show the public key line of the identity file FILE, as FILE.pub\n"
    "               holds it; no passphrase is asked\n"
    "\n"
    "Options:\n"
    "  --bits N     generate a key of N bits, 1024 to 8192 (default 1024)\n"
    "  -h, --help   show this help and end\n"
    "  --version    show the version and end\n"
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

// What a command is run with, besides identity_path.
struct Request {
  unsigned bits;
  ui::TermBackend& term;
};

// Whether the command ended with its result: the dialog's commands end with an information box.
bool ended_with_result(const Request& r) { return (r.term.last_box_style() & 0xF0) == ui::MB_ICONINFORMATION; }

bool run_dialog_command(void (*command)(), const Request& r) {
  command();
  return ended_with_result(r);
}

bool generate(const Request& r) {
  cmd_generate_key_bits(r.bits);
  return ended_with_result(r);
}

// Shows the public key line of the identity file at identity_path; false when it is none.
bool show_public_line(const Request& r) {
  RsaKey key;
  char* found = nullptr;
  if (!identity_load_public(identity_path, key, &found)) {
    show_box_format(ui::MB_ICONERROR, texts::not_a_key_file_format, identity_path);
    return false;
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
  return true;
}

struct Command {
  std::string_view name;
  bool (*run)(const Request&);
  bool makes_key;  // only such a command needs to know that key generation works
};
constexpr Command commands[] = {
    {"generate", generate, true},
    {"passphrase", [](const Request& r) { return run_dialog_command(cmd_change_passphrase, r); }, false},
    {"comment", [](const Request& r) { return run_dialog_command(cmd_change_comment, r); }, false},
    {"fingerprint", [](const Request& r) { return run_dialog_command(cmd_show_fingerprint, r); }, false},
    {"public", show_public_line, false},
};

int misused(const std::string& problem) {
  std::fprintf(stderr, "%s: %s\n%s: Try '%s --help' for more information.\n", program_name, problem.c_str(),
               program_name, program_name);
  return cli_misused;
}

// --help and --version: their text, and the failure to write it told like any other.
int print_and_end(const char* text) {
  bool written = std::fputs(text, stdout) >= 0;
  written = std::fflush(stdout) == 0 && written;
  if (written) return cli_done;
  std::fprintf(stderr, "%s: standard output: %s\n", program_name, std::strerror(errno));
  return cli_failed;
}

// A whole decimal number in range, nothing else.
bool parse_bits(const std::string& text, unsigned& bits) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  if (value < fewest_bits || value > most_bits) return false;
  bits = static_cast<unsigned>(value);
  return true;
}

}  // namespace

int run_keygen_cli(int argc, char** argv, ui::TermBackend& term, int (*self_test)()) {
  log_set_stderr_prefix("qv-keygen-cli: ");
  // Options anywhere before "--", as GNU programs take them; each acts where it stands.
  std::vector<std::string> operands;
  unsigned bits = default_bits;
  bool bits_given = false;
  for (int k = 1; k < argc; ++k) {
    std::string arg = argv[k];
    if (arg == "--") {
      operands.insert(operands.end(), argv + k + 1, argv + argc);
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
      continue;
    }
    if (arg == "--help" || arg == "-h") return print_and_end(usage);
    if (arg == "--version") return print_and_end(version);
    if (arg == "--bits" || arg.starts_with("--bits=")) {
      std::string value;
      if (arg == "--bits") {
        if (k + 1 == argc) return misused("option '--bits' needs a number");
        value = argv[++k];
      } else {
        value = arg.substr(sizeof "--bits=" - 1);
      }
      if (!parse_bits(value, bits))
        return misused("--bits takes a number from 1024 to 8192, not '" + value + "'");
      bits_given = true;
      continue;
    }
    return misused("unknown option '" + arg + "'");
  }

  if (operands.empty()) return misused("missing COMMAND");
  const Command* command = nullptr;
  for (const Command& c : commands)
    if (c.name == operands[0]) command = &c;
  if (command == nullptr) return misused("unknown command '" + operands[0] + "'");
  if (bits_given && command->name != "generate") return misused("--bits is an option of generate only");
  if (operands.size() < 2) return misused("missing FILE");
  if (operands.size() > 2) return misused("too many arguments");
  const std::string& file = operands[1];
  if (file.empty()) return misused("FILE is empty");
  if (file.size() > longest_identity_path)
    return misused("FILE is longer than " + std::to_string(longest_identity_path) + " bytes");
  strlcpy(identity_path, file.c_str(), identity_path_size);

  if (command->makes_key && !self_test()) {
    ui::backend().message_box(nullptr, texts::rsa_alive_failed, texts::caption, ui::MB_ICONERROR);
    return cli_failed;
  }
  bool done = false;
  bool reads_only = command->name == "fingerprint" || command->name == "public";
  run_as_path_owner([&] { done = command->run({bits, term}); },
                    reads_only ? texts::path_refused_format : texts::saving_failed_format);
  if (!term.flush()) {
    std::fprintf(stderr, "%s: standard output: %s\n", program_name, std::strerror(term.out_error()));
    return cli_failed;
  }
  return done ? cli_done : cli_failed;
}

}  // namespace qvk
