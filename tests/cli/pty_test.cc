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
#include <thread>

#include "cli_fixture.h"

extern char** environ;

namespace qvk {
namespace {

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
  void start(const std::vector<std::string>& args) {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    std::vector<std::string> texts{program_.string()};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setenv("HOME", home_.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      for (int fd = 0; fd < 3; ++fd) dup2(slave_, fd);
      close(master_);
      close(slave_);
      if (chdir(dir_.c_str()) != 0) _exit(126);
      execve(argv[0], argv.data(), environ);
      _exit(127);
    }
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
    EXPECT_EQ(read_file(id_), before);
    end_session();
  }
}

}  // namespace
}  // namespace qvk
