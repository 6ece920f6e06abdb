// SPDX-License-Identifier: BSD-2-Clause
// getrandom refused from some call on (a seccomp filter, here strace's fault injection): a
// command ends with its own message and exit status, and the key is the old one or the new one.
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_fixture.h"

namespace qvk {
namespace {

using Lines = std::vector<std::string>;

constexpr char strace_program[] = "/usr/bin/strace";

class DeniedRandom : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    if (access(strace_program, X_OK) != 0) GTEST_SKIP() << "no " << strace_program << " (package strace)";
    if (run_denied("1+", "ENOSYS", {"--version"}, "").status != 0) GTEST_SKIP() << "strace cannot trace here";
  }

  // The program with every call of getrandom from the when-th on failing with error.
  test::ChildResult run_denied(const std::string& when, const std::string& error, const std::vector<std::string>& args,
                               const std::string& input) {
    std::vector<std::string> all{"-f", "-qq", "-o", "/dev/null", "-e", "trace=getrandom",
                                 "-e", "inject=getrandom:error=" + error + ":when=" + when, program_.string()};
    all.insert(all.end(), args.begin(), args.end());
    // LeakSanitizer cannot run under a tracer.
    return test::run_child(strace_program, all, input,
                           {dir_,
                            {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                             "ASAN_OPTIONS=detect_leaks=0"}});
  }
};

// Whichever call is refused first, the run's early ones (the allocator's, OpenSSL's seed) or
// a later one (a temp name for the save), no run ends by a signal.
TEST_F(DeniedRandom, EndsWithTheToolsMessageAndKeepsAWholeKey) {
  write_identity(3, "old", "c");
  const struct {
    std::vector<std::string> args;
    std::string input;
  } commands[] = {
      {{"passphrase", id}, "old\nnew\nnew\n"},
      {{"comment", id}, "old\nnew comment\n"},
      {{"generate", "--force", id}, "old\nold\nc\n"},
  };
  for (const auto& c : commands) {
    for (const char* error : {"ENOSYS", "EPERM"}) {
      for (int first = 1; first <= 6; ++first) {
        SCOPED_TRACE(c.args[0] + " " + error + " from call " + std::to_string(first));
        write_identity(3, "old", "c");
        test::ChildResult r = run_denied(std::to_string(first) + "+", error, c.args, c.input);
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
        EXPECT_EQ(r.err.find("Fatal glibc error"), std::string::npos) << r.err;
        if (r.status != 0) {
          ASSERT_FALSE(lines_of(r.err).empty());
          EXPECT_EQ(lines_of(r.err).back().rfind("qv-keygen-cli: ", 0), 0u) << r.err;
        }
        EXPECT_TRUE(open(id_, "old").has_value() || open(id_, "new").has_value());
      }
    }
  }
}

}  // namespace
}  // namespace qvk
