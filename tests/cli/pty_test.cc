// SPDX-License-Identifier: BSD-2-Clause
// The prompt on a real terminal, driven through a pseudo-terminal: what is typed at a hidden
// prompt is not echoed, and echo is on again afterwards, whatever ends the program.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "cli_fixture.h"

extern char** environ;

namespace qvk {
namespace {

struct Start {
  std::filesystem::path program;    // the program itself when empty
  std::vector<std::string> env;     // NAME=value, over the test's own
  bool err_to_closed_pipe = false;  // standard error a pipe that nobody reads any more
};

class Terminal : public CliTest {
 protected:
  void TearDown() override {
    end_session();
    CliTest::TearDown();
  }

  void end_session() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, slave_})
      if (fd >= 0) close(fd);
    pid_ = master_ = slave_ = -1;
    screen_.clear();
  }

  // The parent keeps the terminal's far side open, to read its modes after the program ended.
  void start(const std::vector<std::string>& args) { start(args, Start{}); }
  void start(const std::vector<std::string>& args, const Start& how) {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    std::vector<std::string> texts{how.program.empty() ? program_.string() : how.program.string()};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    if (how.err_to_closed_pipe) {
      ASSERT_EQ(pipe(pipe_fds), 0);
    }
    pid_ = fork();
    if (pid_ == 0) {
      setenv("HOME", home_.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
      for (const std::string& e : how.env) putenv(const_cast<char*>(e.c_str()));
      signal(SIGPIPE, SIG_DFL);
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      for (int fd = 0; fd < 3; ++fd) dup2(slave_, fd);
      if (how.err_to_closed_pipe) {
        dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
      }
      close(master_);
      close(slave_);
      if (chdir(dir_.c_str()) != 0) _exit(126);
      execve(argv[0], argv.data(), environ);
      _exit(127);
    }
    if (how.err_to_closed_pipe) {
      close(pipe_fds[0]);
      close(pipe_fds[1]);
    }
  }

  // An interactive shell with job control on the terminal, as a user has it: without line
  // editing, so that it leaves the terminal's modes alone, and telling of stopped jobs at once.
  void start_shell() {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    pid_ = fork();
    if (pid_ == 0) {
      setenv("HOME", home_.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
      setenv("PS1", "shell> ", 1);
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      for (int fd = 0; fd < 3; ++fd) dup2(slave_, fd);
      close(master_);
      close(slave_);
      if (chdir(dir_.c_str()) != 0) _exit(126);
      execl("/bin/bash", "bash", "--norc", "--noprofile", "--noediting", "-i", static_cast<char*>(nullptr));
      _exit(127);
    }
    wait_for("shell> ");
    type("set -b\r");
    wait_for_count("shell> ", 2);
  }

  // Reads what the terminal shows until it holds the text that many times.
  void wait_for_count(const std::string& text, int times) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (count_of(text) < times) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waited for " << times << " of: " << text
                                                            << "\nscreen: " << screen_;
      read_some(200);
    }
  }

  int count_of(const std::string& text) const {
    int n = 0;
    for (std::size_t at = screen_.find(text); at != std::string::npos; at = screen_.find(text, at + 1)) ++n;
    return n;
  }

  // Reads what the terminal shows until it holds the text.
  void wait_for(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (screen_.find(text) == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waited for: " << text << "\nscreen: " << screen_;
      read_some(200);
    }
  }

  void type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

  bool echo_on() {
    termios modes{};
    EXPECT_EQ(tcgetattr(slave_, &modes), 0);
    return (modes.c_lflag & ECHO) != 0;
  }

  // The program's end: its exit status, or 128 + the signal that ended it.
  int finish() {
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the program did not end; screen: " << screen_;
        return -1;
      }
      read_some(100);
    }
    pid_ = -1;
    read_some(0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void send(int sig) { ASSERT_EQ(kill(pid_, sig), 0); }

  std::string screen_;

 private:
  void read_some(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN)) {
      char buffer[4096];
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) return;
      screen_.append(buffer, static_cast<std::size_t>(n));
      timeout_ms = 0;
    }
  }

  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
};

TEST_F(Terminal, HiddenPromptsEchoNothingAndTheCommentShows) {
  start({"generate", id});
  wait_for("Passphrase (empty for no passphrase): ");
  EXPECT_FALSE(echo_on());
  type("hidden-words-1\r");
  wait_for("Same passphrase again: ");
  EXPECT_FALSE(echo_on());
  type("hidden-words-1\r");
  wait_for("Comment: ");
  EXPECT_TRUE(echo_on());
  type("shown comment\r");
  EXPECT_EQ(finish(), 0) << screen_;

  EXPECT_EQ(screen_.find("hidden-words-1"), std::string::npos) << screen_;
  EXPECT_NE(screen_.find("Comment: shown comment\r\n"), std::string::npos) << screen_;
  EXPECT_NE(screen_.find("Same passphrase again: \r\nComment: "), std::string::npos) << "a hidden line ends on screen";
  EXPECT_TRUE(echo_on());
  std::optional<test::OpenedIdentity> file = open(id_, "hidden-words-1");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->comment, "shown comment");
}

// Ctrl-C ends the program as the signal does; Ctrl-D at an empty line is Cancel.
TEST_F(Terminal, EchoIsBackAfterCtrlCAndCtrlD) {
  const struct {
    const char* name;
    const char* keys;
    int status;
  } cases[] = {{"Ctrl-C", "half typed\x03", 128 + SIGINT}, {"Ctrl-D", "\x04", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_identity(3, "old", "c");
    std::string before = read_file(id_);
    start({"passphrase", id});
    wait_for("Old passphrase: ");
    EXPECT_FALSE(echo_on());
    type(c.keys);
    EXPECT_EQ(finish(), c.status) << screen_;
    EXPECT_TRUE(echo_on());
    EXPECT_EQ(screen_.find("half"), std::string::npos) << screen_;
    // Ctrl-D at a terminal is the user's Cancel, not an input that ran out.
    if (c.status == 1) {
      EXPECT_NE(screen_.find("qv-keygen-cli: Canceled by user."), std::string::npos) << screen_;
    }
    EXPECT_EQ(screen_.find("The input has ended."), std::string::npos) << screen_;
    EXPECT_EQ(read_file(id_), before);
    end_session();
  }
}

// A prompt written to a pipe that nobody reads ends the program by SIGPIPE, as it would
// without the prompt, but with echo back on (qv-keygen-cli passphrase k 2>&1 | head -c5).
TEST_F(Terminal, EchoIsBackAfterSigpipeAtAHiddenPrompt) {
  write_identity(3, "old", "c");
  std::string before = read_file(id_);
  start({"passphrase", id}, Start{{}, {}, true});
  EXPECT_EQ(finish(), 128 + SIGPIPE) << screen_;
  EXPECT_TRUE(echo_on());
  EXPECT_EQ(read_file(id_), before);
}

// A signal while a hidden prompt is being torn down is taken as it would be without the
// prompt, never by a handler that turns echo off again. A stop cannot stop a program
// without a shell (its process group is orphaned): it goes on with the next prompt.
TEST_F(Terminal, EchoIsBackAfterASignalWhileAHiddenPromptIsTornDown) {
  const struct {
    int sig;
    int status;
  } cases[] = {{SIGTSTP, 0}, {SIGINT, 128 + SIGINT}, {SIGTERM, 128 + SIGTERM}, {SIGALRM, 128 + SIGALRM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    write_identity(3, "old", "c");
    start({"passphrase", id}, Start{QVK_CLI_HOOKED_PROGRAM, {"QVK_TEST_TEARDOWN_SIGNAL=" + std::to_string(c.sig)}, false});
    wait_for("Old passphrase: ");
    type("old\r");
    if (c.status == 0) {
      for (const char* prompt : {"New passphrase (empty for no passphrase): ", "Same passphrase again: "}) {
        wait_for(prompt);
        EXPECT_FALSE(echo_on());
        type("new\r");
      }
    }
    EXPECT_EQ(finish(), c.status) << screen_;
    EXPECT_TRUE(echo_on());
    EXPECT_EQ(open(id_, c.status == 0 ? "new" : "old").has_value(), true);
    end_session();
  }
}

// Every signal that ends the program at a hidden prompt leaves echo on, the faults included:
// each ends it as its default action does.
TEST_F(Terminal, EchoIsBackAfterEveryEndingSignalFaultsIncluded) {
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGHUP, SIGPWR, SIGPOLL, SIGSTKFLT,
                  SIGRTMIN, SIGRTMAX}) {
    SCOPED_TRACE(strsignal(sig));
    write_identity(3, "old", "c");
    std::string before = read_file(id_);
    start({"passphrase", id});
    wait_for("Old passphrase: ");
    EXPECT_FALSE(echo_on());
    send(sig);
    EXPECT_EQ(finish(), 128 + sig) << screen_;
    EXPECT_TRUE(echo_on());
    EXPECT_EQ(read_file(id_), before);
    end_session();
  }
}

// At a terminal every question comes before the key, passphrases that differ are asked
// again, and a line that moves shows the work on the key until it is cleared.
TEST_F(Terminal, GenerateAsksFirstThenShowsItsWorkOnALineThatIsCleared) {
  start({"generate", id}, Start{QVK_CLI_HOOKED_PROGRAM, {"QVK_TEST_PROGRESS_AT_ONCE=1"}, false});
  wait_for("Passphrase (empty for no passphrase): ");
  type("one\r");
  wait_for("Same passphrase again: ");
  type("two\r");
  wait_for("Passphrases do not match. Try again");
  wait_for_count("Passphrase (empty for no passphrase): ", 2);
  type("pw\r");
  wait_for_count("Same passphrase again: ", 2);
  type("pw\r");
  wait_for("Comment: ");
  type("c\r");
  EXPECT_EQ(finish(), 0) << screen_;
  // The moving line shows the long work: the dialog's note that it may take long is not told.
  std::size_t comment = screen_.find("Comment: c");
  std::size_t working = screen_.find("\rqv-keygen-cli: Making the key... "), saved = screen_.find("Your identification");
  ASSERT_NE(working, std::string::npos) << screen_;
  EXPECT_EQ(screen_.find("This may take a long time."), std::string::npos) << screen_;
  EXPECT_LT(comment, working);
  EXPECT_LT(working, saved);
  // Cleared with blanks as long as the line, before the next line starts.
  std::string line = "qv-keygen-cli: Making the key... |";
  EXPECT_NE(screen_.find("\r" + std::string(line.size(), ' ') + "\r", working), std::string::npos) << screen_;
  EXPECT_TRUE(open(id_, "pw").has_value());
}

// A usage error at a terminal shows the argument, not what its controls would do there.
// At a terminal too, what an option gives is never asked; what none gives is asked, hidden
// where it is a passphrase, and so is the overwrite question; "Try again" only where the command
// asks again. The cases run in
// turn on the key the first one makes.
TEST_F(Terminal, OptionsAskNothingAndWhatTheyLeaveIsAsked) {
  TempFolder secrets;
  const std::string pw = (secrets.path() / "pw").string();
  const std::string wrong = (secrets.path() / "wrong").string();
  write_file(pw, "opt-pass\n");
  write_file(wrong, "wrong\n");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> dialogue;  // shown, then typed
    std::string last;                                           // shown before the end
    int status;
    std::vector<std::string> never;  // never on the screen
  } cases[] = {
      {"generate, all given", {"generate", "--force", "--new-passphrase-file", pw, "--comment", "tty", id}, {},
       "The key fingerprint is:", 0, {"Overwrite?", "Passphrase", "Comment:", "This may take a long time"}},
      // The one who said No needs no telling.
      {"generate over the key, No", {"generate", "--new-passphrase-file", pw, "--comment", "x", id},
       {{id + " already exists. Overwrite? [y/N] ", "n\r"}}, "[y/N] n", 1, {"not overwritten"}},
      {"check, typed", {"check", id}, {{"Passphrase: ", "opt-pass\r"}}, "The passphrase opens", 0, {"opt-pass"}},
      {"check, wrong from a file", {"check", "--passphrase-file", wrong, id}, {}, "Bad passphrase.", 1,
       {"Passphrase:"}},
      {"comment, the passphrase given", {"comment", "--passphrase-file", pw, id}, {{"New comment: ", "seen\r"}},
       "The comment in your key file has been changed.", 0, {"Passphrase:"}},
      {"passphrase, new ones that differ", {"passphrase", "--passphrase-file", pw, id},
       {{"New passphrase (empty for no passphrase): ", "one\r"}, {"Same passphrase again: ", "two\r"}},
       "Passphrases do not match.", 1, {"Try again", "Old passphrase:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.args);
    for (const auto& [shown, typed] : c.dialogue) {
      wait_for(shown);
      type(typed);
    }
    wait_for(c.last);
    EXPECT_EQ(finish(), c.status) << screen_;
    for (const std::string& text : c.never) EXPECT_EQ(screen_.find(text), std::string::npos) << text << screen_;
    EXPECT_TRUE(echo_on());
    end_session();
  }
  std::optional<test::OpenedIdentity> file = open(id_, "opt-pass");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->comment, "seen");
}

TEST_F(Terminal, AnArgumentWithControlsSendsTheTerminalNone) {
  start({"fingerprint", "-\x1b]0;PWNED\a"});
  EXPECT_EQ(finish(), 2);
  EXPECT_NE(screen_.find("unknown option '-\\x1B]0;PWNED\\x07'"), std::string::npos) << screen_;
  EXPECT_EQ(screen_.find('\x1b'), std::string::npos) << testing::PrintToString(screen_);
  EXPECT_EQ(screen_.find('\a'), std::string::npos) << testing::PrintToString(screen_);
}

// public writes the stored comment: to a pipe its bytes (on one line), to a terminal without
// what that terminal, in its character set, would take as a control.
TEST_F(Terminal, PublicSendsATerminalNoControlOfItsCharacterSet) {
  const struct {
    const char* name;
    std::string stored, to_pipe, to_utf8, to_latin1;
  } cases[] = {
      {"plain text", "plain", "plain", "plain", "plain"},
      {"C0 controls, a title command", "\x1b]0;x\x07", " ]0;x ", " ]0;x ", " ]0;x "},
      {"U+009B, CSI in UTF-8", "a\xC2\x9B[31mb", "a [31mb", "a [31mb", "a [31mb"},
      {"the byte 0x9B, CSI of 8-bit terminals", "a\x9B[31mb", "a\x9B[31mb", "a [31mb", "a [31mb"},
      {"U+202E, right-to-left override", "x\xE2\x80\xAEy", "x y", "x y", "x y"},
      {"UTF-8 text whose last byte is a C1 control in Latin-1", "Gr\xC3\xBC\xC3\x9F", "Gr\xC3\xBC\xC3\x9F",
       "Gr\xC3\xBC\xC3\x9F", "Gr\xC3\xBC\xC3 "},
      {"Latin-1 text with NEL", "J\xFCrgen \x85", "J\xFCrgen \x85", "J\xFCrgen  ", "J\xFCrgen  "},
      {"a no-break space", "nb\xC2\xA0sp", "nb\xC2\xA0sp", "nb\xC2\xA0sp", "nb\xC2\xA0sp"},
  };
  TempFolder locales;
  bool latin1 = make_latin1_locale(locales.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_identity(0, "", c.stored);
    test::ChildResult piped = run({"public", id});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, key_line(some_key(0), c.to_pipe));
    std::string line = key_line(some_key(0), "");
    line.pop_back();
    start({"public", id}, Start{{}, {"LC_ALL=C"}, false});
    EXPECT_EQ(finish(), 0) << screen_;
    EXPECT_EQ(screen_, line + c.to_utf8 + "\r\n");
    end_session();
    if (!latin1) continue;
    start({"public", id}, Start{{}, {"LOCPATH=" + locales.path().string(), "LC_ALL=de_DE.ISO-8859-1"}, false});
    EXPECT_EQ(finish(), 0) << screen_;
    EXPECT_EQ(screen_, line + c.to_latin1 + "\r\n");
    end_session();
  }
  if (!latin1) GTEST_SKIP() << "localedef could not make de_DE.ISO-8859-1 (package locales): no Latin-1 terminal";
}

// With several files each line begins with its name, shown as messages show it: a name's
// controls (the bidirectional ones included) are spaces there, and the name quoted.
TEST_F(Terminal, FileNamesBeforeFingerprintsSendNoControls) {
  const std::string name = "evil\xE2\x80\xAEgpj.\x1b[2J\x07";
  write_identity(0, "", "c");
  std::filesystem::copy_file(id_, dir_ / name);
  std::string shown = "'" + (dir_ / "evil gpj. [2J ").string() + "': 1024 " + fingerprint(some_key(0)) + " c";
  const std::vector<std::string> args{"fingerprint", (dir_ / name).string(), (dir_ / name).string()};
  test::ChildResult piped = run(args);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, shown + "\n" + shown + "\n");
  start(args);
  EXPECT_EQ(finish(), 0) << screen_;
  EXPECT_EQ(screen_, shown + "\r\n" + shown + "\r\n");
}

// The audit names its files, the partners' among them, as messages show them.
TEST_F(Terminal, AuditNamesItsFilesWithoutTheirControls) {
  const std::string name = "evil\xE2\x80\xAEgpj.\x1b[2J\x07";
  write_identity(0, "", "c");
  std::filesystem::copy_file(id_, dir_ / name);
  const std::string plain = id_.string(), shown = "'" + (dir_ / "evil gpj. [2J ").string() + "'";
  const std::string expected = plain + ": same-key: the same modulus stands in " + shown + "\n" + shown +
                               ": same-key: the same modulus stands in " + plain + "\n";
  const std::vector<std::string> args{"audit", "-q", plain, (dir_ / name).string()};
  test::ChildResult piped = run(args);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, expected);
  start(args);
  EXPECT_EQ(finish(), 0) << screen_;
  std::string crlf = expected;
  for (std::size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) crlf.replace(at, 1, "\r\n");
  EXPECT_EQ(screen_, crlf);
}

// Ctrl-C at a hidden prompt: the shell's prompt that follows starts on a line of its own.
TEST_F(Terminal, CtrlCEndsTheHiddenPromptsLine) {
  write_identity(3, "old", "c");
  start({"passphrase", id});
  wait_for("Old passphrase: ");
  type("\x03");
  EXPECT_EQ(finish(), 128 + SIGINT);
  EXPECT_TRUE(screen_.ends_with("Old passphrase: \r\n")) << testing::PrintToString(screen_);
}

class Shell : public Terminal {
 protected:
  // Runs the passphrase command on a 3DES file from the shell and waits for its first prompt.
  void run_passphrase_command() {
    write_identity(3, "old", "c");
    start_shell();
    type(program_.string() + " passphrase " + id + "\r");
    wait_for("Old passphrase: ");
    EXPECT_FALSE(echo_on());
  }

  // Answers the rest of the command's prompts after "old" was typed; it ends with 0.
  void change_to_new() {
    for (const char* prompt : {"New passphrase (empty for no passphrase): ", "Same passphrase again: "}) {
      wait_for(prompt);
      EXPECT_FALSE(echo_on());
      type("new\r");
    }
    wait_for("Your identification has been saved with the new passphrase.");
    type("echo status=$?\r");
    wait_for("status=0");
    EXPECT_TRUE(echo_on());
    EXPECT_EQ(screen_.find("old\r"), std::string::npos) << screen_;
    EXPECT_EQ(screen_.find("new\r"), std::string::npos) << screen_;
    EXPECT_TRUE(open(id_, "new").has_value());
  }

  // The passphrase command stopped with Ctrl-Z at its hidden prompt, the shell prompting again.
  void stop_at_the_hidden_prompt() {
    run_passphrase_command();
    type("\x1a");
    wait_for("Stopped");
    wait_for_count("shell> ", 3);
  }

  // Brought back with fg: the prompt shows again, hides what is typed, and the change ends.
  void fg_and_finish() {
    type("fg\r");
    wait_for_count("Old passphrase: ", 2);
    EXPECT_FALSE(echo_on());
    type("old\r");
    change_to_new();
  }
};

// Stopped with Ctrl-Z and brought back with fg, the prompt shows again and hides what is typed.
TEST_F(Shell, CtrlZThenFgShowsTheHiddenPromptAgain) {
  stop_at_the_hidden_prompt();
  EXPECT_TRUE(echo_on());
  fg_and_finish();
}

// Sent on in the background with bg, the program leaves the terminal to the shell: it stops
// when it wants to read, echo on all the while, and hides again once brought back with fg.
TEST_F(Shell, BgLeavesTheTerminalsModeAlone) {
  stop_at_the_hidden_prompt();
  type("bg\r");
  wait_for_count("Stopped", 2);  // at its read of the terminal
  EXPECT_TRUE(echo_on());
  EXPECT_EQ(count_of("Old passphrase: "), 1) << "a program in the background writes no prompt";
  fg_and_finish();
}

// A long audit tells how far it is on a terminal's standard error, in one line rewritten in
// place and cleared before the summary; from a pipe it says nothing of it (the audit tests).
TEST_F(Terminal, AuditShowsProgressAndClearsIt) {
  // Moduli of two random odd 512-bit halves by OpenSSL: enough work for one thread to take
  // longer than a moment.
  std::string lines;
  BnCtxPtr ctx(BN_CTX_new());
  for (int k = 0; k < 10000; ++k) {
    BignumPtr a = bn_new(), b = bn_new(), n = bn_new();
    ASSERT_TRUE(BN_rand(a.get(), 512, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD) &&
                BN_rand(b.get(), 512, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD) &&
                BN_mul(n.get(), a.get(), b.get(), ctx.get()));
    lines += "1024 65537 " + decimal(n.get()) + "\n";
  }
  write_file(dir_ / "many.pub", lines);
  start({"-c", "exec \"$0\" audit --jobs 1 many.pub > /dev/null", program_.string()}, Start{.program = "/bin/sh", .env = {}});
  finish();
  std::size_t progress = screen_.find("\rqv-keygen-cli: audit: 10000 keys read; the trees");
  std::size_t cleared = screen_.rfind("\r\033[K");
  std::size_t summary = screen_.find("qv-keygen-cli: audit: 10000 keys read from 1 file, ");
  ASSERT_NE(progress, std::string::npos) << screen_;
  ASSERT_NE(summary, std::string::npos) << screen_;
  EXPECT_LT(progress, cleared);
  EXPECT_EQ(cleared + 4, summary) << screen_;

  // Quiet: neither the progress nor the summary, on a terminal too.
  end_session();
  start({"-c", "exec \"$0\" audit -q --jobs 1 many.pub > /dev/null", program_.string()}, Start{.program = "/bin/sh", .env = {}});
  finish();
  EXPECT_EQ(screen_.find("qv-keygen-cli"), std::string::npos) << screen_;
}

}  // namespace
}  // namespace qvk
