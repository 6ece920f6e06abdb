#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <vector>

#include "platform/log.h"
#include "platform/text.h"
#include "support/child.h"
#include "support/files.h"

namespace qvk {
namespace {

namespace fs = std::filesystem;

// The file a first start writes, spelled out by hand: comment block, empty line, defaults.
constexpr char fresh_file[] =
    "# RecentHost\t\t\thost\t\ttrue/false(Show server message)\n"
    "# ConfigFolder\t\t\tpath_of_your_config_folder\n"
    "# ConfigFile\t\t\tname_of_your_config_file\n"
    "# IdentityFile\t\t\tname_of_your_default_identity_file\n"
    "#       (you can also specify other identity files in your config file\n"
    "# KnownHostsFile\t\tname_of_your_known_hosts_file\n"
    "# AutomaticallyHide\t\ttrue/false\n"
    "\n"
    "ConfigFolder       \n"
    "ConfigFile         config\n"
    "IdentityFile       identity\n"
    "KnownHostsFile     known_hosts\n"
    "AutomaticallyHide  false\n";

struct Report {
  std::u16string caption, text;
  std::uint32_t style;
};
std::vector<Report> reports;
int report_window_object;

std::intptr_t record_report(ReportWindow, std::uint32_t message, std::uintptr_t wparam, std::intptr_t) {
  if (message == WM_REPORT) {
    const auto* r = reinterpret_cast<const ReportRecord*>(wparam);
    reports.push_back({r->caption, r->text, r->style});
  }
  return 0;
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) setenv(name_, value->c_str(), 1);
    else unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

class SettingsFile : public testing::Test {
 protected:
  void SetUp() override {
    settings_set_program_path(dir_ / "qv-keygen");
    settings = Settings{};
    reports.clear();
    log_set_report_channel({record_report, nullptr});
    log_set_report_window(&report_window_object);
  }
  void TearDown() override {
    log_set_report_window(nullptr);
    settings_set_program_path(std::nullopt);
  }

  // A copy of the record after reading the file with this content.
  Settings read_back(const std::string& content) {
    write(content);
    settings = Settings{};
    settings_read();
    return settings;
  }

  fs::path file() const { return dir_ / "Quorvane.ini"; }
  void write(const std::string& content) const { write_file(file(), content); }
  std::string read() const { return read_file(file()); }
  void expect_defaults() const {
    EXPECT_EQ(settings.recent_host_count, 0);
    EXPECT_EQ(settings.config_folder, u"");
    EXPECT_EQ(settings.config_file, u"config");
    EXPECT_EQ(settings.identity_file, u"identity");
    EXPECT_EQ(settings.known_hosts_file, u"known_hosts");
    EXPECT_FALSE(settings.automatically_hide);
  }

  TempFolder folder_;
  const fs::path& dir_ = folder_.path();
  // No test reads or writes the settings of the user running it.
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_ / "config home").string()};
  ScopedEnv home_{"HOME", (dir_ / "home").string()};
};

void expect_same_record(const Settings& a, const Settings& b) {
  EXPECT_EQ(a.recent_host_count, b.recent_host_count);
  for (int k = 0; k < settings_max_hosts; ++k) {
    EXPECT_EQ(a.recent_hosts[k].host, b.recent_hosts[k].host) << "host " << k;
    EXPECT_EQ(a.recent_hosts[k].show_server_message, b.recent_hosts[k].show_server_message) << "host " << k;
  }
  EXPECT_EQ(a.config_folder, b.config_folder);
  EXPECT_EQ(a.config_file, b.config_file);
  EXPECT_EQ(a.identity_file, b.identity_file);
  EXPECT_EQ(a.known_hosts_file, b.known_hosts_file);
  EXPECT_EQ(a.automatically_hide, b.automatically_hide);
}

TEST_F(SettingsFile, FirstStartCreatesTheFileByteForByte) {
  EXPECT_EQ(settings_read(), 1);
  EXPECT_EQ(settings_file_path, (dir_ / "Quorvane.ini").string());
  EXPECT_EQ(read(), fresh_file);
  expect_defaults();
  EXPECT_TRUE(reports.empty());
}

TEST_F(SettingsFile, CreatedFileReadsBackAsDefaultsAndIsNotRewritten) {
  settings_read();
  age_file(file());
  settings.identity_file = u"changed in memory";
  EXPECT_EQ(settings_read(), 1);
  expect_defaults();
  EXPECT_EQ(mtime(file()), aged_mtime);
  EXPECT_EQ(read(), fresh_file);
}

TEST_F(SettingsFile, EmptyFileGivesDefaultsAndStaysEmpty) {
  write("");
  settings.identity_file = u"left over";
  settings_read();
  expect_defaults();
  EXPECT_EQ(read(), "");
}

TEST_F(SettingsFile, NoFolderThatCanHoldTheFileReportsAndKeepsDefaults) {
  settings_set_program_path(dir_ / "no such folder" / "qv-keygen");
  write_file(dir_ / "a file", "");
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir_ / "a file" / "config").string());
  EXPECT_EQ(settings_read(), 1);
  expect_defaults();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].caption, u"Quorvane:Message");
  EXPECT_EQ(reports[0].text, u"Could not open ini file for writing.");
  EXPECT_EQ(reports[0].style, 64u);
  EXPECT_FALSE(fs::exists(dir_ / "no such folder"));
  EXPECT_EQ(read_file(dir_ / "a file"), "");
}

TEST_F(SettingsFile, FileNotWrittenWholeIsNotLeftBehindAndTheNextStartTriesAgain) {
  std::string ended = run_in_child([] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100, 100};  // the file is about 400 bytes
    setrlimit(RLIMIT_FSIZE, &limit);
    settings_read();
    return reports.size() == 1 && reports[0].text == u"Could not open ini file for writing." ? 0 : 1;
  });
  EXPECT_EQ(ended, "exit 0");
  EXPECT_TRUE(fs::is_empty(dir_)) << "a part of the file or a temporary file was left";
  settings_read();
  EXPECT_EQ(read(), fresh_file);
}

TEST_F(SettingsFile, FifoInPlaceOfTheFileIsNotWaitedOnNorReplaced) {
  ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
  std::string ended = run_in_child(
      [] {
        settings.identity_file = u"left over";
        settings_read();
        return settings.identity_file == u"identity" && reports.empty() ? 0 : 1;
      },
      {.seconds = 1});
  EXPECT_EQ(ended, "exit 0");
  EXPECT_TRUE(fs::is_fifo(file()));
}

// 0xE9 is "\u00e9" in Latin-1 and no UTF-8 at all: the folder's name is used as the bytes it is.
TEST_F(SettingsFile, ProgramFolderWhoseNameIsNoUtf8FindsItsFile) {
  const fs::path folder = dir_ / "k\xE9ys";
  fs::create_directory(folder);
  write_file(folder / "Quorvane.ini", "IdentityFile found\n");
  settings_set_program_path((folder / "qv-keygen").string());
  settings_read();
  EXPECT_EQ(settings_file_path, (folder / "Quorvane.ini").string());
  EXPECT_EQ(settings.identity_file, u"found");
  EXPECT_EQ(read_file(folder / "Quorvane.ini"), "IdentityFile found\n");

  const fs::path fresh = dir_ / "\xE9t\xE9";
  fs::create_directory(fresh);
  settings_set_program_path((fresh / "qv-keygen").string());
  settings_read();
  EXPECT_EQ(read_file(fresh / "Quorvane.ini"), fresh_file);
}

// An installed program's folder that the user cannot write: bin_, read-only, and run as
// nobody when the tests run as root (who writes anywhere). The user's own folder is user_.
class SettingsInstalled : public SettingsFile {
 protected:
  void SetUp() override {
    SettingsFile::SetUp();
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    fs::create_directories(bin_);
    fs::create_directories(user_);
    ASSERT_EQ(chmod(bin_.c_str(), 0555), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(user_.c_str(), nobody, nobody), 0);
    }
    settings_set_program_path((bin_ / "qv-keygen").string());
  }
  void TearDown() override {
    chmod(bin_.c_str(), 0755);  // else a user who is not root cannot remove what is inside
    SettingsFile::TearDown();
  }
  std::string run_as_user(const std::function<int()>& body) {
    return run_in_child(
        [&] { return access(bin_.c_str(), W_OK) == 0 ? child_cannot_test : body(); }, {.unprivileged = true});
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  const fs::path bin_ = dir_ / "bin";
  const fs::path user_ = dir_ / "user";
  const fs::path config_ = user_ / "config";
  const fs::path config_file_ = config_ / "Quorvane" / "Quorvane.ini";
  ScopedEnv xdg_here_{"XDG_CONFIG_HOME", config_.string()};
};

constexpr char cannot_make_unwritable[] = "the program's folder stays writable for this user";

TEST_F(SettingsInstalled, WithoutAFileBesideItTheUsersConfigFolderIsMadeAndThenRead) {
  std::string first = run_as_user([&] {
    settings_read();
    return settings_file_path == config_file_.string() && reports.empty() ? 0 : 1;
  });
  if (first == "exit " + std::to_string(child_cannot_test)) GTEST_SKIP() << cannot_make_unwritable;
  ASSERT_EQ(first, "exit 0");
  EXPECT_EQ(read_file(config_file_), fresh_file);
  EXPECT_EQ(mode_of(config_), 0700u);
  EXPECT_EQ(mode_of(config_file_.parent_path()), 0700u);
  EXPECT_TRUE(fs::is_empty(bin_));

  write_file(config_file_, "IdentityFile from the config folder\n");
  EXPECT_EQ(run_as_user([] { return settings_read() == 1 && settings.identity_file == u"from the config folder" ? 0 : 1; }),
            "exit 0");
  EXPECT_EQ(read_file(config_file_), "IdentityFile from the config folder\n");
}

TEST_F(SettingsInstalled, AFileBesideItIsStillUsed) {
  ASSERT_EQ(chmod(bin_.c_str(), 0755), 0);
  write_file(bin_ / "Quorvane.ini", "IdentityFile beside\n");
  ASSERT_EQ(chmod(bin_.c_str(), 0555), 0);
  std::string ended = run_as_user([&] {
    settings_read();
    return settings.identity_file == u"beside" && settings_file_path == (bin_ / "Quorvane.ini").string() ? 0 : 1;
  });
  if (ended == "exit " + std::to_string(child_cannot_test)) GTEST_SKIP() << cannot_make_unwritable;
  EXPECT_EQ(ended, "exit 0");
  EXPECT_FALSE(fs::exists(config_));
}

TEST_F(SettingsInstalled, ConfigFolderComesFromXdgConfigHomeOrHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string expected;
  };
  const std::string beside = (bin_ / "Quorvane.ini").string();
  const std::vector<Case> cases = {
      {"/x/cfg", "/h", "/x/cfg/Quorvane/Quorvane.ini"},
      {std::nullopt, "/h", "/h/.config/Quorvane/Quorvane.ini"},
      {"", "/h", "/h/.config/Quorvane/Quorvane.ini"},
      {"relative/cfg", "/h", "/h/.config/Quorvane/Quorvane.ini"},
      {std::nullopt, std::nullopt, beside},
      {"relative", "also relative", beside},
  };
  std::string ended = run_as_user([&] {
    int wrong = 0;
    for (const Case& c : cases) {
      ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg), home("HOME", c.home);
      settings_path();
      if (settings_file_path == c.expected) continue;
      std::fprintf(stderr, "XDG_CONFIG_HOME %s, HOME %s: %s\n", c.xdg.value_or("unset").c_str(),
                   c.home.value_or("unset").c_str(), settings_file_path.c_str());
      ++wrong;
    }
    return wrong;
  });
  if (ended == "exit " + std::to_string(child_cannot_test)) GTEST_SKIP() << cannot_make_unwritable;
  EXPECT_EQ(ended, "exit 0");
}

// The test runs as root on CI, where permissions stop nobody: a child drops to an
// unprivileged user, for whom a write-only settings file exists but cannot be read.
TEST_F(SettingsFile, UnreadableFileIsNotOverwritten) {
  const uid_t nobody = 65534;
  write("ConfigFolder       /keep/me\n");
  ASSERT_EQ(chmod(file().c_str(), 0200), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(file().c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(2);
    if (std::FILE* probe = std::fopen(file().c_str(), "r")) {
      std::fclose(probe);
      _exit(3);  // readable after all: the test would prove nothing
    }
    settings_read();
    _exit(settings.config_folder.empty() ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  chmod(file().c_str(), 0600);
  EXPECT_EQ(read(), "ConfigFolder       /keep/me\n");
}

TEST(SettingsPath, FileBesideTheProgramIsInItsFolder) {
  struct Case {
    const char* program;
    const char* expected;
  } cases[] = {
      {"/opt/Program Files/Tools/keygen", "/opt/Program Files/Tools/Quorvane.ini"},
      {"/opt/k\xE9ys/keygen", "/opt/k\xE9ys/Quorvane.ini"},
      {"/keygen", "/Quorvane.ini"},
      {"keygen", "/Quorvane.ini"},
      {"", "/Quorvane.ini"},
  };
  for (const Case& c : cases) EXPECT_EQ(settings_path_beside(c.program), c.expected) << c.program;
}

// One file's text and what the record holds after reading it.
struct ReadCase {
  const char* name;
  std::string content;
  void (*check)();
};
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

const ReadCase read_cases[] = {
    {"value with inner blank", "IdentityFile       my key\n",
     [] { EXPECT_EQ(settings.identity_file, u"my key"); }},
    {"trailing blanks tab and a carriage return not before the line feed belong to the value",
     "IdentityFile id  \t\r\r\n", [] { EXPECT_EQ(settings.identity_file, u"id  \t\r"); }},
    {"keys are case-sensitive", "identityfile other\nIDENTITYFILE other\n",
     [] { EXPECT_EQ(settings.identity_file, u"identity"); }},
    {"indented key", " \t IdentityFile\t\tid\n", [] { EXPECT_EQ(settings.identity_file, u"id"); }},
    {"last line without line feed", "ConfigFile last", [] { EXPECT_EQ(settings.config_file, u"last"); }},
    {"the last line with a value decides", "IdentityFile one\nIdentityFile two\nIdentityFile\n",
     [] { EXPECT_EQ(settings.identity_file, u"two"); }},
    {"key with only blanks keeps the value", "ConfigFolder /keys\nConfigFolder   \t \n",
     [] { EXPECT_EQ(settings.config_folder, u"/keys"); }},
    {"every text field", "ConfigFolder /My Documents\nConfigFile cfg\nIdentityFile id\nKnownHostsFile kh\n",
     [] {
       EXPECT_EQ(settings.config_folder, u"/My Documents");
       EXPECT_EQ(settings.config_file, u"cfg");
       EXPECT_EQ(settings.identity_file, u"id");
       EXPECT_EQ(settings.known_hosts_file, u"kh");
     }},
    {"hash first is a comment whatever follows", "#IdentityFile x\n# ConfigFile y\n",
     [] {
       EXPECT_EQ(settings.identity_file, u"identity");
       EXPECT_EQ(settings.config_file, u"config");
     }},
    {"hash after blanks is no key", "  # IdentityFile x\n \t#ConfigFile y\n",
     [] {
       EXPECT_EQ(settings.identity_file, u"identity");
       EXPECT_EQ(settings.config_file, u"config");
     }},
    {"unknown keys and empty lines", "\n\n  \t\nIdentity File\nFoo bar\n",
     [] { EXPECT_EQ(settings.identity_file, u"identity"); }},
    {"AutomaticallyHide true", "AutomaticallyHide  true\n", [] { EXPECT_TRUE(settings.automatically_hide); }},
    {"AutomaticallyHide True is false", "AutomaticallyHide true\nAutomaticallyHide True\n",
     [] { EXPECT_FALSE(settings.automatically_hide); }},
    {"AutomaticallyHide true and a blank is false", "AutomaticallyHide true\nAutomaticallyHide true \n",
     [] { EXPECT_FALSE(settings.automatically_hide); }},
    {"AutomaticallyHide alone keeps the value", "AutomaticallyHide true\nAutomaticallyHide\n",
     [] { EXPECT_TRUE(settings.automatically_hide); }},
    {"RecentHost alone uses no entry", "RecentHost\nRecentHost \t\n",
     [] { EXPECT_EQ(settings.recent_host_count, 0); }},
    {"RecentHost flags", "RecentHost a\nRecentHost b true more words\nRecentHost c True\nRecentHost d false\n",
     [] {
       ASSERT_EQ(settings.recent_host_count, 4);
       EXPECT_EQ(settings.recent_hosts[0].host, u"a");
       EXPECT_FALSE(settings.recent_hosts[0].show_server_message);
       EXPECT_EQ(settings.recent_hosts[1].host, u"b");
       EXPECT_TRUE(settings.recent_hosts[1].show_server_message);
       EXPECT_FALSE(settings.recent_hosts[2].show_server_message);
       EXPECT_FALSE(settings.recent_hosts[3].show_server_message);
       EXPECT_EQ(settings.recent_hosts[4].host, u"");
     }},
    {"twelve RecentHost lines keep the first ten",
     [] {
       std::string s;
       for (int k = 1; k <= 12; ++k) s += "RecentHost h" + std::to_string(k) + " true\n";
       return s;
     }(),
     [] {
       ASSERT_EQ(settings.recent_host_count, 10);
       for (int k = 0; k < 10; ++k) EXPECT_EQ(settings.recent_hosts[k].host, ansi_to_wide(("h" + std::to_string(k + 1)).c_str()));
     }},
    {"text beyond 259 units is cut", "IdentityFile " + repeat('x', 300) + "\n",
     [] { EXPECT_EQ(settings.identity_file, std::u16string(259, u'x')); }},
    {"a line over 1023 units is read in pieces, each a line of its own",
     "#" + repeat('-', 1022) + "IdentityFile piece\n" + "ConfigFile " + repeat('c', 1012) + "KnownHostsFile kh\n",
     [] {
       EXPECT_EQ(settings.identity_file, u"piece");
       EXPECT_EQ(settings.config_file, std::u16string(259, u'c'));
       EXPECT_EQ(settings.known_hosts_file, u"kh");
     }},
    {"UTF-8 text", "IdentityFile schl\xC3\xBCssel \xE2\x82\xAC\n",
     [] { EXPECT_EQ(settings.identity_file, u"schl\u00FCssel \u20AC"); }},
};

class SettingsRead : public SettingsFile, public testing::WithParamInterface<ReadCase> {};

TEST_P(SettingsRead, Applies) {
  write(GetParam().content);
  EXPECT_EQ(settings_read(), 1);
  GetParam().check();
  EXPECT_EQ(read(), GetParam().content);  // a readable file is never rewritten
}

std::string case_name(const testing::TestParamInfo<ReadCase>& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsRead, testing::ValuesIn(read_cases), case_name);

// Every case without a carriage return of its own, as copied from Windows: a carriage
// return before each line feed.
class SettingsReadCrlf : public SettingsRead {};

TEST_P(SettingsReadCrlf, GivesTheRecordOfTheLfForm) {
  Settings lf = read_back(GetParam().content);
  std::string crlf;
  for (char c : GetParam().content) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Settings from_crlf = read_back(crlf);
  GetParam().check();
  expect_same_record(from_crlf, lf);
  EXPECT_EQ(read(), crlf);
}

std::vector<ReadCase> lf_cases() {
  std::vector<ReadCase> out;
  for (const ReadCase& c : read_cases)
    if (c.content.find('\r') == std::string::npos) out.push_back(c);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsReadCrlf, testing::ValuesIn(lf_cases()), case_name);

TEST_F(SettingsFile, CrlfFormOfTheCreatedFileGivesTheDefaults) {
  settings_read();
  std::string crlf;
  for (char c : read()) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  settings.config_file = u"changed";
  read_back(crlf);
  expect_defaults();
}

TEST_F(SettingsFile, ReadingResetsEveryFieldFirst) {
  settings.recent_hosts[0] = {u"stale", true};
  settings.recent_host_count = 1;
  settings.config_folder = u"/stale";
  settings.automatically_hide = true;
  write("ConfigFile cfg\n");
  settings_read();
  EXPECT_EQ(settings.recent_host_count, 0);
  EXPECT_EQ(settings.recent_hosts[0].host, u"");
  EXPECT_FALSE(settings.recent_hosts[0].show_server_message);
  EXPECT_EQ(settings.config_folder, u"");
  EXPECT_FALSE(settings.automatically_hide);
  EXPECT_EQ(settings.config_file, u"cfg");
}

TEST(SettingsFindValue, StartsAfterTheKeyAndItsBlanks) {
  EXPECT_EQ(settings_find_value(u"IdentityFile   my key", u"IdentityFile"), 15u);
  EXPECT_EQ(settings_find_value(u"\t IdentityFile\tid", u"IdentityFile"), 15u);
  EXPECT_EQ(settings_find_value(u"IdentityFile \t\r", u"IdentityFile"), std::nullopt);
  EXPECT_EQ(settings_find_value(u"IdentityFile", u"IdentityFile"), std::nullopt);
}

// The writer's output below the comment block, for given record values.
class SettingsWriter : public SettingsFile {
 protected:
  std::string values_written() {
    settings_write();
    std::string text = read();
    std::size_t body = text.find("\n\n");
    EXPECT_EQ(text.substr(0, body + 2), std::string(fresh_file).substr(0, body + 2));
    return text.substr(body + 2);
  }
  void remember(std::initializer_list<RecentHost> hosts) {
    settings.recent_host_count = 0;
    for (const RecentHost& h : hosts) settings.recent_hosts[settings.recent_host_count++] = h;
  }
};

constexpr char default_values[] =
    "ConfigFolder       \n"
    "ConfigFile         config\n"
    "IdentityFile       identity\n"
    "KnownHostsFile     known_hosts\n"
    "AutomaticallyHide  false\n";

TEST_F(SettingsWriter, CurrentHostFirstThenRememberedHostsPassingOverIt) {
  settings_reset();
  remember({{u"alpha", true}, {u"beta", false}, {u"gamma", true}});
  settings.current_host = "beta";
  settings.current_show_server_message = true;
  EXPECT_EQ(values_written(), std::string("RecentHost         beta\ttrue\n"
                                          "RecentHost         alpha\ttrue\n"
                                          "RecentHost         gamma\ttrue\n") +
                                  default_values);
}

TEST_F(SettingsWriter, AtMostTenHostLines) {
  settings_reset();
  for (int k = 0; k < 10; ++k)
    settings.recent_hosts[k] = {ansi_to_wide(("h" + std::to_string(k)).c_str()), k % 2 == 0};
  settings.recent_host_count = 10;
  settings.current_host = "delta";
  std::string expected = "RecentHost         delta\tfalse\n";
  for (int k = 0; k < 9; ++k)
    expected += "RecentHost         h" + std::to_string(k) + (k % 2 == 0 ? "\ttrue\n" : "\tfalse\n");
  EXPECT_EQ(values_written(), expected + default_values);
}

TEST_F(SettingsWriter, CurrentHostAmongTenIsPassedOverOnce) {
  settings_reset();
  for (int k = 0; k < 10; ++k) settings.recent_hosts[k] = {ansi_to_wide(("h" + std::to_string(k)).c_str()), false};
  settings.recent_host_count = 10;
  settings.current_host = "h3";
  std::string expected = "RecentHost         h3\tfalse\n";
  for (int k : {0, 1, 2, 4, 5, 6, 7, 8, 9}) expected += "RecentHost         h" + std::to_string(k) + "\tfalse\n";
  EXPECT_EQ(values_written(), expected + default_values);
}

TEST_F(SettingsWriter, EmptyCurrentHostWritesNoHostLine) {
  settings_reset();
  remember({{u"alpha", true}});
  settings.current_host = "";
  EXPECT_EQ(values_written(), default_values);
  settings.current_host.reset();
  EXPECT_EQ(values_written(), default_values);
}

TEST_F(SettingsWriter, ValuesStartInTheTwentiethColumn) {
  settings_reset();
  settings.config_folder = u"/My Documents";
  settings.config_file = u"cfg";
  settings.identity_file = u"schl\u00FCssel";
  settings.known_hosts_file = u"kh";
  settings.automatically_hide = true;
  EXPECT_EQ(values_written(),
            "ConfigFolder       /My Documents\n"
            "ConfigFile         cfg\n"
            "IdentityFile       schl\xC3\xBCssel\n"
            "KnownHostsFile     kh\n"
            "AutomaticallyHide  true\n");
}

TEST_F(SettingsWriter, WrittenHostsReadBack) {
  settings_reset();
  remember({{u"alpha", true}, {u"gamma", false}});
  settings.current_host = "beta";
  settings.current_show_server_message = false;
  settings_write();
  settings = Settings{};
  settings_read();
  ASSERT_EQ(settings.recent_host_count, 3);
  EXPECT_EQ(settings.recent_hosts[0].host, u"beta");
  EXPECT_FALSE(settings.recent_hosts[0].show_server_message);
  EXPECT_EQ(settings.recent_hosts[1].host, u"alpha");
  EXPECT_TRUE(settings.recent_hosts[1].show_server_message);
  EXPECT_EQ(settings.recent_hosts[2].host, u"gamma");
}

}  // namespace
}  // namespace qvk
