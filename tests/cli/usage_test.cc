// The program's arguments: help, version and every usage error.
#include "cli_fixture.h"

namespace qvk {
namespace {

constexpr char usage_first_line[] = "Usage: qv-keygen-cli COMMAND FILE";

using Usage = CliTest;

TEST_F(Usage, HelpAndVersionGoToStandardOutput) {
  test::ChildResult help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(lines_of(help.out).front(), usage_first_line);
  for (const char* command : {"generate", "passphrase", "comment", "fingerprint"})
    EXPECT_NE(help.out.find("\n  " + std::string(command) + " "), std::string::npos) << command;
  EXPECT_EQ(help.err, "");

  test::ChildResult version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "qv-keygen-cli " QVK_VERSION "\n");
}

TEST_F(Usage, WrongArgumentsTellWhatIsWrongThenTheUsage) {
  std::string long_path(1020, 'p');
  const struct {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{}, "missing COMMAND"},
      {{"frobnicate", "id"}, "unknown command 'frobnicate'"},
      {{"Generate", "id"}, "unknown command 'Generate'"},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-h"}, "unknown option '-h'"},
      {{"--help", "generate"}, "too many arguments"},
      {{"generate"}, "missing FILE"},
      {{"fingerprint", "a", "b"}, "too many arguments"},
      {{"fingerprint", ""}, "FILE is empty"},
      {{"fingerprint", long_path}, "FILE is longer than 1019 bytes"},
  };
  test::ChildResult help = run({"--help"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    test::ChildResult r = run(c.args, "y\npw\npw\nc\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qv-keygen-cli: " + c.problem + "\n" + help.out);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "id"));
}

// The longest path that leaves room for ".pub" is taken, and its public key file is named whole.
TEST_F(Usage, LongestPathIsTaken) {
  std::filesystem::path deep = dir_;
  while (deep.string().size() < 1019 - 210) deep /= std::string(200, 'd');
  std::filesystem::create_directories(deep);
  std::string file = (deep / std::string(1019 - deep.string().size() - 1, 'f')).string();
  ASSERT_EQ(file.size(), 1019u);
  test::ChildResult r = run({"generate", file}, "\n\nc\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(file + ".pub"));
}

}  // namespace
}  // namespace qvk
