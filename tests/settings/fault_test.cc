// SPDX-License-Identifier: BSD-2-Clause
// Faults injected into one start (strace -e inject, on the system call that opens or reads
// the settings file, found in strace's own trace of a run without faults) leave the file
// byte for byte as it was, the defaults in use, and nothing new beside it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "settings_fixture.h"

namespace qvk {
namespace {

namespace fs = std::filesystem;

struct Started {
  std::string ended;  // "exit N" or how it ended otherwise
  std::string chosen, identity_file;
  std::vector<std::string> trace;
};

bool have_strace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

class SettingsFault : public SettingsFile {
 protected:
  // One start under strace; inject is strace's -e inject= value, or empty.
  Started start(const std::string& inject) const {
    const std::string out = (dir_ / "out").string(), trace = (dir_ / "trace").string();
    // -y names each descriptor's file: an open by a folder's handle and a name, or through
    // /proc/self/fd, is known by the file it gives.
    std::vector<std::string> args = {"strace", "-f", "-qq", "-y", "-s", "4096", "-e", "trace=openat,read", "-o", trace};
    if (!inject.empty()) args.insert(args.end(), {"-e", "inject=" + inject});
    args.insert(args.end(), {QVK_SETTINGS_START, (dir_ / "qv-keygen").string(), (dir_ / "config home").string()});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    Started s;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      alarm(60);
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
      // The leak checker stops the process with ptrace of its own, which a traced process refuses.
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      execvp("strace", argv.data());
      _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    s.ended = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "signal " + std::to_string(WTERMSIG(status));
    std::istringstream printed(read_file(out));
    std::getline(printed, s.chosen);
    std::getline(printed, s.identity_file);
    std::istringstream lines(read_file(trace));
    for (std::string line; std::getline(lines, line);) s.trace.push_back(line);
    fs::remove(out);
    fs::remove(trace);
    return s;
  }
};

// The places in the trace of the calls that open path (by a folder's handle and its name,
// then for reading), or of the nth read of it: their numbers among the calls of their kind, as
// strace's when= counts them; none when there is no such call.
std::vector<int> call_numbers(const std::vector<std::string>& trace, const std::string& path, int nth_read) {
  const std::string gives = "<" + path + ">";
  std::vector<int> found;
  int opens = 0, reads = 0;
  for (const std::string& line : trace) {
    if (line.find(" openat(") != std::string::npos || line.rfind("openat(", 0) == 0) {
      ++opens;
      std::size_t equals = line.rfind("= ");
      if (nth_read == 0 && equals != std::string::npos && line.find(gives, equals) != std::string::npos)
        found.push_back(opens);
    } else if (line.find(" read(") != std::string::npos || line.rfind("read(", 0) == 0) {
      ++reads;
      if (nth_read > 0 && line.find(gives + ",") != std::string::npos && --nth_read == 0) found.push_back(reads);
    }
  }
  return found;
}

bool injected_on(const std::vector<std::string>& trace, const std::string& path, const std::string& error) {
  const fs::path p(path);
  const std::string by_name = "<" + p.parent_path().string() + ">, \"" + p.filename().string() + "\"";
  for (const std::string& line : trace)
    if (line.find("(INJECTED)") != std::string::npos && line.find(error) != std::string::npos &&
        (line.find('"' + path + '"') != std::string::npos || line.find(by_name) != std::string::npos ||
         line.find("\"/proc/self/fd/") != std::string::npos || line.find("/fd>, \"") != std::string::npos ||
         line.find("<" + path + ">,") != std::string::npos))
      return true;
  return false;
}

struct Fault {
  const char* error;  // as strace names it
  int nth_read;       // 0: the open fails; else this read of the file (the second finds its end)
};
const Fault faults[] = {
    {"EIO", 0},    {"EINTR", 0},  {"EMFILE", 0}, {"ENFILE", 0}, {"ENOMEM", 0}, {"EACCES", 0},
    {"ENOENT", 0}, {"EIO", 1},    {"EINTR", 1},  {"EIO", 2},    {"EINTR", 2},
};

// The user's file is beside the program (a portable copy) or in the configuration folder;
// the other place is empty.
TEST_F(SettingsFault, EachFaultInAStartLeavesTheFileAsItWasAndTheDefaultsInUse) {
  if (!have_strace()) GTEST_SKIP() << "strace is missing (tools/bootstrap installs it)";
  const std::string content = "RecentHost         alpha\ttrue\nConfigFolder       /keys\nIdentityFile       mine\n";
  for (bool beside_program : {true, false}) {
    SCOPED_TRACE(beside_program ? "beside the program" : "in the configuration folder");
    const fs::path path = beside_program ? beside() : file();
    fs::remove_all(dir_ / "config home");
    fs::remove(beside());
    fs::create_directories(path.parent_path());
    write_file(path, content);
    age_file(path);

    Started clean = start("");
    ASSERT_EQ(clean.ended, "exit 0");
    ASSERT_EQ(clean.chosen, path.string());
    ASSERT_EQ(clean.identity_file, "mine");
    for (const Fault& f : faults) {
      const std::string call = f.nth_read == 0 ? "openat" : "read";
      SCOPED_TRACE(call + " " + f.error + (f.nth_read > 1 ? " at the end" : ""));
      std::vector<int> calls = call_numbers(clean.trace, path.string(), f.nth_read);
      ASSERT_FALSE(calls.empty()) << "the trace shows no such call";
      for (int n : calls) {
        SCOPED_TRACE("call " + std::to_string(n));
        Started faulty = start(call + ":error=" + f.error + ":when=" + std::to_string(n));
        EXPECT_EQ(faulty.ended, "exit 0");
        EXPECT_TRUE(injected_on(faulty.trace, path.string(), f.error)) << "the fault did not hit the file";
        EXPECT_EQ(faulty.identity_file, "identity") << "not the defaults";
        EXPECT_EQ(read_file(path), content);
        EXPECT_EQ(mtime(path), aged_mtime);
        if (beside_program) EXPECT_FALSE(fs::exists(dir_ / "config home")) << "a file was made in the configuration folder";
        else EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
      }
    }
  }
}

}  // namespace
}  // namespace qvk
