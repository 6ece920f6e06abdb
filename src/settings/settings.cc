// SPDX-License-Identifier: BSD-2-Clause
#include "settings/settings.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/program_path.h"
#include "platform/text.h"

namespace qvk {

Settings settings;
std::string settings_file_path;

namespace {

constexpr char file_name[] = "Quorvane.ini";
// The file is a few hundred bytes; a larger one is no settings file to spend time or memory on.
constexpr off_t max_file_size = 1 << 20;

std::optional<std::string> program_path_override;
std::optional<std::string> config_home_override;
std::optional<std::string> config_dirs_override;
// Set by choose_file when the file is the per-user one, whose folder the writer makes.
bool in_config_home = false;

// What the start found at the path it chose.
enum class Found {
  file,     // a regular file, open for reading
  nothing,  // no entry there: the writer may create the file
  other,    // a folder, FIFO, device: left alone
  fault,    // something is there that could not be opened: read and written neither
};

constexpr std::u16string_view delimiters = u" \t\r\n";
constexpr std::size_t line_piece_units = 1023;

bool is_delimiter(char16_t c) { return delimiters.find(c) != std::u16string_view::npos; }

// Keeps at most settings_text_max units, never half of a surrogate pair.
std::u16string field_text(std::u16string_view text) {
  std::size_t n = text.size();
  if (n > settings_text_max) {
    n = settings_text_max;
    if (text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  }
  return std::u16string(text.substr(0, n));
}

// Successive tokens of a line, as wcstok gives them.
class Tokens {
 public:
  explicit Tokens(std::u16string_view line) : rest_(line) {}
  std::optional<std::u16string_view> next() {
    std::size_t start = 0;
    while (start < rest_.size() && is_delimiter(rest_[start])) ++start;
    if (start == rest_.size()) return std::nullopt;
    std::size_t end = start;
    while (end < rest_.size() && !is_delimiter(rest_[end])) ++end;
    std::u16string_view token = rest_.substr(start, end - start);
    rest_ = rest_.substr(end);
    return token;
  }

 private:
  std::u16string_view rest_;
};

void add_recent_host(Tokens& tokens) {
  if (settings.recent_host_count >= settings_max_hosts) return;
  std::optional<std::u16string_view> host = tokens.next();
  if (!host) return;
  std::optional<std::u16string_view> flag = tokens.next();
  RecentHost& entry = settings.recent_hosts[settings.recent_host_count++];
  entry.host = field_text(*host);
  entry.show_server_message = flag && *flag == u"true";
}

// One line as UTF-16 text, NUL units included.
std::u16string decode_line(std::string_view bytes) {
  std::u16string line;
  for (;;) {
    std::size_t nul = bytes.find('\0');
    line += ansi_to_wide(std::string(bytes.substr(0, nul)).c_str());
    if (nul == std::string_view::npos) return line;
    line += u'\0';
    bytes.remove_prefix(nul + 1);
  }
}

// Hands a line to the parser in pieces of at most 1023 units, as fgetws with 1024 units would.
void parse_in_pieces(const std::u16string& line) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t n = std::min(line_piece_units, line.size() - pos);
    if (pos + n < line.size() && line[pos + n - 1] >= 0xD800 && line[pos + n - 1] <= 0xDBFF) --n;
    std::u16string piece = line.substr(pos, n);
    settings_parse_line(piece.c_str());
    pos += n;
  }
}

void write_text(std::string& file, const char16_t* format, const char16_t* key = nullptr,
                const char16_t* value = nullptr, const char16_t* flag = nullptr) {
  char16_t line[1024];
  u16_format(line, 1024, format, key, value, flag);
  append_utf8(file, line);
}

const char16_t* bool_text(bool value) { return value ? u"true" : u"false"; }

void write_recent_hosts(std::string& file) {
  std::u16string current = ansi_to_wide(settings.current_host->c_str());
  if (current.empty()) return;
  constexpr const char16_t* format = u"%s         %s\t%s\n";
  write_text(file, format, u"RecentHost", current.c_str(), bool_text(settings.current_show_server_message));
  int next = 0;
  for (int turn = 0; turn < settings_max_hosts - 1; ++turn) {
    if (next < settings_max_hosts && settings.recent_hosts[next].host == current) ++next;
    if (next >= settings_max_hosts || settings.recent_hosts[next].host.empty()) break;
    const RecentHost& entry = settings.recent_hosts[next++];
    write_text(file, format, u"RecentHost", entry.host.c_str(), bool_text(entry.show_server_message));
  }
}

// $XDG_CONFIG_HOME, or ~/.config when that is unset or not absolute; without an absolute
// HOME, the home folder the user database gives. Empty when none of them is known. root
// takes neither variable: su and sudo -E may leave both at the user's, whose links would
// then steer where root makes its folders and file.
std::string config_home() {
  if (config_home_override) return *config_home_override;
  const bool root = geteuid() == 0;
  const char* xdg = root ? nullptr : std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = root ? nullptr : std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config";
  const passwd* entry = getpwuid(geteuid());
  if (entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') return std::string(entry->pw_dir) + "/.config";
  return {};
}

// The system's folders of settings, most important first: $XDG_CONFIG_DIRS, its absolute
// entries, or /etc/xdg when it names none. root takes /etc/xdg alone, as it takes no
// XDG_CONFIG_HOME.
std::vector<std::string> config_dirs() {
  const char* xdg = config_dirs_override ? config_dirs_override->c_str() : geteuid() == 0 ? nullptr : std::getenv("XDG_CONFIG_DIRS");
  std::vector<std::string> dirs;
  for (std::string_view rest = xdg != nullptr ? xdg : ""; !rest.empty();) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir[0] == '/') dirs.emplace_back(dir);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  if (dirs.empty()) dirs.emplace_back("/etc/xdg");
  return dirs;
}

// A file beside the program speaks for whoever may change it: only one that root or the
// running user owns and that nobody else may write is taken.
bool trusted_beside_file(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Makes every missing folder on the way, each 0700.
bool make_private_folders(const std::string& folder) {
  for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    std::string part = folder.substr(0, end);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (end == std::string::npos) return true;
  }
}

// Opens the file at path for reading and tells what is there. A failed open is a fault,
// which reads and writes nothing, unless no entry is there or none that is a regular file.
Found open_settings(const std::string& path, int& fd, struct stat& st) {
  fd = open_regular_file(path.c_str(), &st);
  if (fd >= 0) return Found::file;
  if (errno == EISDIR || errno == ENOTSUP) return Found::other;
  if (errno == ENOENT || errno == ENOTDIR) return Found::nothing;
  return Found::fault;
}

// A file beside the program or in a system folder: a failed open is looked at again before the start turns to the user's
// own file: an open can fail for a moment, ENOENT included, on a file that is there. Only
// when stat too finds nothing there (or a folder on the way that this user may not search),
// or something that would not be read anyway, is the beside file passed over; else the start
// keeps the defaults and the file as it is.
Found look_beside(const std::string& path, int& fd, struct stat& st) {
  Found found = open_settings(path, fd, st);
  if (found == Found::file || found == Found::other) return found;
  struct stat now {};
  if (stat(path.c_str(), &now) != 0)
    return errno == ENOENT || errno == ENOTDIR || errno == EACCES ? Found::nothing : Found::fault;
  return S_ISREG(now.st_mode) && trusted_beside_file(now) ? Found::fault : Found::other;
}

// The start's one choice of file, which the writer then uses: beside the program, else the
// user's own. What is at the chosen path is in found; fd is open when it is a file.
struct Choice {
  Found found = Found::nothing;
  int fd = -1;
  struct stat st {};
};

// A file that is only read (beside the program, or the system's): chosen when it is there and
// trusted, or trusted but failing to open.
bool take_shared_file(const std::string& path, Choice& choice) {
  Found found = look_beside(path, choice.fd, choice.st);
  if (found == Found::file && !trusted_beside_file(choice.st)) {
    close(choice.fd);
    choice.fd = -1;
    found = Found::other;
  }
  if (found != Found::file && found != Found::fault) return false;
  in_config_home = false;
  settings_file_path = path;
  choice.found = found;
  return true;
}

Choice choose_file() {
  Choice choice;
  const std::string program = program_path_override ? *program_path_override : program_path();
  if (settings_portable(program) && take_shared_file(settings_path_beside(program), choice)) return choice;
  std::string home = config_home();
  in_config_home = !home.empty();
  settings_file_path = home.empty() ? std::string() : home + "/Quorvane/" + file_name;
  // Without a path the writer is still called, and reports that it cannot write.
  choice.found = home.empty() ? Found::nothing : open_settings(settings_file_path, choice.fd, choice.st);
  if (choice.found != Found::nothing) return choice;
  // The system's file stands in for a user who has none of their own; none is made for them
  // then, which would hide it from the next start on.
  const std::string user_path = settings_file_path;
  for (const std::string& dir : config_dirs()) {
    if (take_shared_file(dir + "/Quorvane/" + file_name, choice)) return choice;
  }
  in_config_home = !home.empty();
  settings_file_path = user_path;
  return choice;
}

}  // namespace

void settings_set_program_path(std::optional<std::string> path) { program_path_override = std::move(path); }
void settings_set_config_home(std::optional<std::string> folder) { config_home_override = std::move(folder); }
void settings_set_config_dirs(std::optional<std::string> folders) { config_dirs_override = std::move(folders); }

bool settings_portable(std::string_view program) {
  std::string_view folder = program.substr(0, program.rfind('/') + 1);
  for (std::string_view system : {"/usr/", "/bin/", "/sbin/"}) {
    if (folder.substr(0, system.size()) == system) return false;
  }
  return true;
}

std::string settings_path_beside(std::string_view program) {
  std::size_t slash = program.rfind('/');
  std::string folder(slash == std::string_view::npos ? std::string_view() : program.substr(0, slash));
  return folder + "/" + file_name;
}

// A portable copy, or one an administrator put there, is read beside the program; the
// file is never created there, where every user of an installed program would share it.
std::string settings_choose_file() {
  Choice choice = choose_file();
  if (choice.fd >= 0) close(choice.fd);
  return settings_file_path;
}

void settings_reset() {
  for (RecentHost& entry : settings.recent_hosts) entry = RecentHost{};
  settings.recent_host_count = 0;
  settings.automatically_hide = false;
  settings.config_folder.clear();
  settings.config_file = u"config";
  settings.identity_file = u"identity";
  settings.known_hosts_file = u"known_hosts";
}

std::optional<std::size_t> settings_find_value(std::u16string_view line, std::u16string_view key) {
  std::size_t pos = 0;
  while (pos < line.size() && is_delimiter(line[pos])) ++pos;
  pos += key.size();
  while (pos < line.size() && is_delimiter(line[pos])) ++pos;
  if (pos >= line.size()) return std::nullopt;
  return pos;
}

void settings_parse_line(const char16_t* text) {
  std::u16string_view line(text);
  if (!line.empty() && line[0] == u'#') return;
  std::size_t line_feed = line.rfind(u'\n');
  if (line_feed != std::u16string_view::npos) line = line.substr(0, line_feed);

  Tokens tokens(line);
  std::optional<std::u16string_view> key = tokens.next();
  if (!key) return;
  if (*key == u"RecentHost") {
    add_recent_host(tokens);
    return;
  }
  std::u16string* field = *key == u"ConfigFolder"     ? &settings.config_folder
                          : *key == u"ConfigFile"     ? &settings.config_file
                          : *key == u"IdentityFile"   ? &settings.identity_file
                          : *key == u"KnownHostsFile" ? &settings.known_hosts_file
                                                      : nullptr;
  bool hide = *key == u"AutomaticallyHide";
  if (field == nullptr && !hide) return;
  std::optional<std::size_t> value = settings_find_value(line, *key);
  if (!value) return;
  if (hide) settings.automatically_hide = line.substr(*value) == u"true";
  // The two values that compose the identity field are kept whole: a path cut short would
  // name another file, and the main dialog refuses one too long for it.
  else if (field == &settings.config_folder || field == &settings.identity_file) *field = line.substr(*value);
  else *field = field_text(line.substr(*value));
}

void settings_read() {
  settings_reset();
  Choice choice = choose_file();
  // Only a path with nothing there gets a file: one that exists but could not be opened
  // holds the port forwarder's settings and must not be overwritten with defaults.
  if (choice.found == Found::nothing) settings_write();
  if (choice.found != Found::file) return;
  // What was opened is checked, not what the path names a moment later.
  std::FILE* file = choice.st.st_size <= max_file_size ? fdopen(choice.fd, "r") : nullptr;
  if (file == nullptr) {
    close(choice.fd);
    return;
  }
  // A file that fails to read, or grows past the limit while it is read, counts as one
  // that could not be read: the defaults stay.
  TextLines lines(file, static_cast<std::size_t>(max_file_size));
  std::string line;
  std::size_t taken = 0;
  for (TextLines::Result result; (result = lines.next(line)) != TextLines::end;) {
    taken += line.size() + 1;
    if (result == TextLines::too_long || taken > static_cast<std::size_t>(max_file_size) + 1) {
      settings_reset();
      break;
    }
    parse_in_pieces(decode_line(line));
  }
  if (std::ferror(file)) settings_reset();
  std::fclose(file);
}

// The file goes to disk whole under the name that the start chose, and only while nothing
// is there: a file that came meanwhile is left as it is. One that could not be written whole
// leaves nothing behind, so the next start tries again.
void settings_write() {
  std::string file;
  write_text(file, u"# RecentHost\t\t\thost\t\ttrue/false(Show server message)\n");
  write_text(file, u"# ConfigFolder\t\t\tpath_of_your_config_folder\n");
  write_text(file, u"# ConfigFile\t\t\tname_of_your_config_file\n");
  write_text(file,
             u"# IdentityFile\t\t\tname_of_your_default_identity_file\n"
             u"#       (you can also specify other identity files in your config file\n");
  write_text(file, u"# KnownHostsFile\t\tname_of_your_known_hosts_file\n");
  write_text(file, u"# AutomaticallyHide\t\ttrue/false\n");
  write_text(file, u"\n");
  if (settings.current_host) write_recent_hosts(file);
  write_text(file, u"%s       %s\n", u"ConfigFolder", settings.config_folder.c_str());
  write_text(file, u"%s         %s\n", u"ConfigFile", settings.config_file.c_str());
  write_text(file, u"%s       %s\n", u"IdentityFile", settings.identity_file.c_str());
  write_text(file, u"%s     %s\n", u"KnownHostsFile", settings.known_hosts_file.c_str());
  write_text(file, u"%s  %s\n", u"AutomaticallyHide", bool_text(settings.automatically_hide));
  // It is never made beside the program; without a home folder there is no place for it.
  bool created = in_config_home && make_private_folders(settings_file_path.substr(0, settings_file_path.rfind('/'))) &&
                 create_file(settings_file_path.c_str(), file.data(), file.size(), FileAccess::as_new_file);
  if (!created && !(in_config_home && errno == EEXIST)) show_message(settings_write_failed_text);
}

}  // namespace qvk
