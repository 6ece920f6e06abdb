// SPDX-License-Identifier: BSD-2-Clause
// Reading and writing the settings file's lines.
#include <vector>

#include "platform/text.h"
#include "settings_fixture.h"

namespace qvk {
namespace {

namespace fs = std::filesystem;

// Compares every slot up to settings_max_hosts and not just the first recent_host_count, so an
// entry left behind past the count is noticed too. current_host and current_show_server_message
// are not compared.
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

// The fixture points at a fresh folder with no settings file in it, so settings_read has to create
// one. The record must hold the defaults after that same call, without a second read.
TEST_F(SettingsFile, FirstStartCreatesTheFileByteForByte) {
  settings_read();
  EXPECT_EQ(settings_file_path, file().string());
  EXPECT_EQ(read(), fresh_file);
  expect_defaults();
  EXPECT_TRUE(reports.empty());
}

TEST_F(SettingsFile, CreatedFileReadsBackAsDefaultsAndIsNotRewritten) {
  settings_read();
  // A rewrite with the same defaults would leave the same bytes, so the content alone cannot show
  // it. With the time set back first, any write would move it away from aged_mtime.
  age_file(file());
  // Makes the record differ from the file, so that expect_defaults passes only if the second call
  // really sets the field again.
  settings.identity_file = u"changed in memory";
  settings_read();
  expect_defaults();
  EXPECT_EQ(mtime(file()), aged_mtime);
  EXPECT_EQ(read(), fresh_file);
}

TEST_F(SettingsFile, EmptyFileGivesDefaultsAndStaysEmpty) {
  // A file that exists but holds nothing is not the same as a missing one: it gives the defaults,
  // yet the comment block and default lines are not written into it.
  write("");
  settings.identity_file = u"left over";
  settings_read();
  expect_defaults();
  EXPECT_EQ(read(), "");
}

// One file's text and what the record holds after reading it.
struct ReadCase {
  // Serves twice: PrintTo shows it when a case fails, and case_name turns it into the test's name,
  // so it must stay unique after that conversion.
  const char* name;
  std::string content;
  // A plain function pointer, so the lambdas in the table capture nothing and look at the global
  // settings record. It must be called after the read it judges and before the next one.
  void (*check)();
};
// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Where a case expects a default such as "identity", it shows that the line was passed over. Cases
// about a line that must change or keep a value set another value first: "AutomaticallyHide true"
// before "AutomaticallyHide True" proves that the second line turned the flag off, which the
// default false could not show.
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
       // No word after the host means false, and so does "True" in the third line, as the flag is
       // case-sensitive.
       EXPECT_FALSE(settings.recent_hosts[0].show_server_message);
       EXPECT_EQ(settings.recent_hosts[1].host, u"b");
       // The flag is the word after the host, and "more words" behind it is ignored.
       // AutomaticallyHide is stricter: there a single blank after "true" makes it false.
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
       // An ASSERT, so that the slots are looked at only when the count is right. Lines h1 to h10
       // fill slots 0 to 9; h11 and h12 are dropped and push out no earlier entry.
       ASSERT_EQ(settings.recent_host_count, 10);
       for (int k = 0; k < 10; ++k) EXPECT_EQ(settings.recent_hosts[k].host, ansi_to_wide(("h" + std::to_string(k + 1)).c_str()));
     }},
    {"text beyond 259 units is cut", "KnownHostsFile " + repeat('x', 300) + "\n",
     [] { EXPECT_EQ(settings.known_hosts_file, std::u16string(259, u'x')); }},
    // They compose the identity field, which refuses a path too long rather than cut it.
    {"the folder and name of the identity file are whole",
     "ConfigFolder " + repeat('f', 1000) + "\nIdentityFile " + repeat('i', 1000) + "\n",
     [] {
       // Key and blank take 13 units, so each line has 1013 and stays below the 1023 at which a
       // line is split. The 259-unit cut of the case before does not apply to these two fields.
       EXPECT_EQ(settings.config_folder, std::u16string(1000, u'f'));
       EXPECT_EQ(settings.identity_file, std::u16string(1000, u'i'));
     }},
    {"a line over 1023 units is read in pieces, each a line of its own",
     "#" + repeat('-', 1022) + "IdentityFile piece\n" + "ConfigFile " + repeat('c', 1012) + "KnownHostsFile kh\n",
     [] {
       // The hash and 1022 dashes fill the first piece exactly, so the next begins with
       // IdentityFile and is no longer part of the comment. "ConfigFile " has 11 units and with
       // 1012 more fills another 1023, which puts KnownHostsFile at the start of a piece. The 1012
       // units of the value are then cut to 259.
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
  settings_read();
  GetParam().check();
  EXPECT_EQ(read(), GetParam().content);  // a readable file is never rewritten
}

// GoogleTest takes only letters, digits and underscores in a parameter's name, so "RecentHost
// flags" becomes RecentHost_flags. Two case names that differ only in blanks or punctuation would
// collide.
std::string case_name(const testing::TestParamInfo<ReadCase>& info) {
  std::string name;
  // The cast matters because isalnum is undefined for a negative char.
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsRead, testing::ValuesIn(read_cases), case_name);

// Every case without a carriage return of its own, as copied from Windows: a carriage
// return before each line feed.
class SettingsReadCrlf : public SettingsRead {};

TEST_P(SettingsReadCrlf, GivesTheRecordOfTheLfForm) {
  // read_back returns a copy, so this record survives the second read, which overwrites both the
  // file and the global settings.
  Settings lf = read_back(GetParam().content);
  std::string crlf;
  // Only line feeds change: a last line without one gets no carriage return either.
  for (char c : GetParam().content) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Settings from_crlf = read_back(crlf);
  // Looks at the global record, which now holds the result of the CRLF form.
  GetParam().check();
  expect_same_record(from_crlf, lf);
  EXPECT_EQ(read(), crlf);
}

// A case with its own carriage return cannot give the same record in both forms. "id  \t\r\r\n"
// would become "id  \t\r\r\r\n"; one carriage return goes with the line feed, and the value would
// keep two instead of one.
std::vector<ReadCase> lf_cases() {
  std::vector<ReadCase> out;
  for (const ReadCase& c : read_cases)
    if (c.content.find('\r') == std::string::npos) out.push_back(c);
  return out;
}

// Deriving from SettingsRead shares only the fixture. The Applies test belongs to the other suite
// and does not run again here.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsReadCrlf, testing::ValuesIn(lf_cases()), case_name);

// The ConfigFolder line is the delicate one: it holds only blanks after its key, and the added
// carriage return must not become its value.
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
  // Sets one field only, so the others can be right only if the reader cleared them itself.
  write("ConfigFile cfg\n");
  settings_read();
  EXPECT_EQ(settings.recent_host_count, 0);
  // The count of 0 would already hide this slot; its content has to be cleared all the same.
  EXPECT_EQ(settings.recent_hosts[0].host, u"");
  EXPECT_FALSE(settings.recent_hosts[0].show_server_message);
  EXPECT_EQ(settings.config_folder, u"");
  EXPECT_FALSE(settings.automatically_hide);
  EXPECT_EQ(settings.config_file, u"cfg");
}

TEST(SettingsFindValue, StartsAfterTheKeyAndItsBlanks) {
  EXPECT_EQ(settings_find_value(u"IdentityFile   my key", u"IdentityFile"), 15u);
  EXPECT_EQ(settings_find_value(u"\t IdentityFile\tid", u"IdentityFile"), 15u);
  // A carriage return counts as a blank here, so a line with nothing else after the key has no
  // value.
  EXPECT_EQ(settings_find_value(u"IdentityFile \t\r", u"IdentityFile"), std::nullopt);
  EXPECT_EQ(settings_find_value(u"IdentityFile", u"IdentityFile"), std::nullopt);
}

// The writer's output below the comment block, for given record values.
class SettingsWriter : public SettingsFile {
 protected:
  std::string values_written() {
    // settings_write takes no path, so the file has to be chosen before it is called.
    settings_choose_file();
    fs::remove(file());  // the writer creates the file only where none is
    settings_write();
    std::string text = read();
    std::size_t body = text.find("\n\n");
    // Taking in both line feeds checks the empty line along with the comment block, so callers
    // compare only the lines below it.
    EXPECT_EQ(text.substr(0, body + 2), std::string(fresh_file).substr(0, body + 2));
    return text.substr(body + 2);
  }
  // Fills the slots from the front and leaves those after the list as they were, which is why the
  // tests call settings_reset first. The list may hold at most settings_max_hosts entries.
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
  // Differs from the flag remembered for beta, so the expected "true" shows that the current flag
  // wins and the old entry is not written a second time.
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
  // Stops at h8: the current host takes one of the ten lines, and the last remembered host, h9,
  // falls out.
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
  // Here h9 stays, unlike in the test above: the passed-over h3 uses up no line, so the current
  // host and nine others make exactly ten.
  for (int k : {0, 1, 2, 4, 5, 6, 7, 8, 9}) expected += "RecentHost         h" + std::to_string(k) + "\tfalse\n";
  EXPECT_EQ(values_written(), expected + default_values);
}

// Without a current host the remembered ones are not written either, so alpha is missing from the
// output. An empty name and no name at all count alike.
TEST_F(SettingsWriter, EmptyCurrentHostWritesNoHostLine) {
  settings_reset();
  remember({{u"alpha", true}});
  settings.current_host = "";
  EXPECT_EQ(values_written(), default_values);
  settings.current_host.reset();
  EXPECT_EQ(values_written(), default_values);
}

// The keys are padded with blanks to 19 columns: ConfigFolder has 12 letters and gets 7,
// AutomaticallyHide has 17 and gets 2. The identity file's name also shows that text is written as
// UTF-8.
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
  settings_choose_file();
  settings_write();
  // Empties the record, so that the hosts checked below can only come from the file.
  settings = Settings{};
  settings_read();
  // The two remembered hosts and the current one, which comes back as the first remembered entry.
  ASSERT_EQ(settings.recent_host_count, 3);
  EXPECT_EQ(settings.recent_hosts[0].host, u"beta");
  EXPECT_FALSE(settings.recent_hosts[0].show_server_message);
  EXPECT_EQ(settings.recent_hosts[1].host, u"alpha");
  EXPECT_TRUE(settings.recent_hosts[1].show_server_message);
  EXPECT_EQ(settings.recent_hosts[2].host, u"gamma");
}

}  // namespace
}  // namespace qvk
