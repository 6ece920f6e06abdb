#include "cli/cli.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "app/dialogs.h"
#include "app/texts.h"
#include "platform/xmalloc.h"

namespace qvk {
namespace {

constexpr char usage[] =
    "Usage: qv-keygen-cli COMMAND FILE\n"
    "       qv-keygen-cli --help | --version\n"
    "\n"
    "Commands:\n"
    "  generate     make a new 1024-bit RSA key, save it in the identity file FILE\n"
    "               and its public key line in FILE.pub\n"
    "  passphrase   change the passphrase of the identity file FILE\n"
    "  comment      change the comment of the identity file FILE, rewrite FILE.pub\n"
    "  fingerprint  show size, fingerprint and comment of the key in FILE, or of\n"
    "               each key line in it\n"
    "\n"
    "Passphrases, comments and answers are read from standard input, one line each.\n"
    "Exit status: 0 done, 1 failed or canceled, 2 wrong usage.\n";

struct Command {
  std::string_view name;
  void (*run)();
};
constexpr Command commands[] = {{"generate", cmd_generate_key},
                                {"passphrase", cmd_change_passphrase},
                                {"comment", cmd_change_comment},
                                {"fingerprint", cmd_show_fingerprint}};

int misused(const std::string& problem) {
  std::fprintf(stderr, "qv-keygen-cli: %s\n%s", problem.c_str(), usage);
  return cli_misused;
}

// The commands append ".pub" to the path in place: it must fit as well.
constexpr std::size_t longest_path = identity_path_size - 1 - (sizeof texts::public_key_suffix - 1);

}  // namespace

int run_keygen_cli(int argc, char** argv, ui::TermBackend& term, int (*self_test)()) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return misused("missing COMMAND");
  if (args[0] == "--help" || args[0] == "--version") {
    if (args.size() > 1) return misused("too many arguments");
    if (args[0] == "--help") std::fputs(usage, stdout);
    else std::printf("qv-keygen-cli %s\n", QVK_VERSION);
    return std::fflush(stdout) == 0 ? cli_done : cli_failed;
  }
  if (args[0].starts_with('-')) return misused("unknown option '" + args[0] + "'");
  const Command* command = nullptr;
  for (const Command& c : commands)
    if (c.name == args[0]) command = &c;
  if (command == nullptr) return misused("unknown command '" + args[0] + "'");
  if (args.size() < 2) return misused("missing FILE");
  if (args.size() > 2) return misused("too many arguments");
  const std::string& file = args[1];
  if (file.empty()) return misused("FILE is empty");
  if (file.size() > longest_path) return misused("FILE is longer than " + std::to_string(longest_path) + " bytes");
  strlcpy(identity_path, file.c_str(), identity_path_size);

  if (command->run == cmd_generate_key && !self_test()) {
    ui::backend().message_box(nullptr, texts::rsa_alive_failed, texts::caption, ui::MB_ICONERROR);
    return cli_failed;
  }
  command->run();
  if (!term.flush()) {
    std::fprintf(stderr, "qv-keygen-cli: standard output: %s\n", std::strerror(term.out_error()));
    return cli_failed;
  }
  return (term.last_box_style() & 0xF0) == ui::MB_ICONINFORMATION ? cli_done : cli_failed;
}

}  // namespace qvk
