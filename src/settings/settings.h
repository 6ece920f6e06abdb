// SPDX-License-Identifier: BSD-2-Clause
// The settings file shared with the port forwarder: a "Quorvane.ini" beside a portable copy of
// the program, else the user's own, else the system's under $XDG_CONFIG_DIRS.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qvk {

// Every text field but config_folder and identity_file holds at most this many UTF-16
// units; longer values are cut.
inline constexpr std::size_t settings_text_max = 259;
inline constexpr int settings_max_hosts = 10;

inline constexpr char16_t settings_write_failed_text[] = u"Could not open ini file for writing.";

struct RecentHost {
  std::u16string host;  // empty: not in use
  bool show_server_message = false;
};

struct Settings {
  RecentHost recent_hosts[settings_max_hosts];
  int recent_host_count = 0;
  std::u16string config_folder;
  std::u16string config_file;
  std::u16string identity_file;
  std::u16string known_hosts_file;
  bool automatically_hide = false;
  // The port forwarder's current connection; the writer puts it first. The key tool never sets it.
  std::optional<std::string> current_host;
  bool current_show_server_message = false;
};

extern Settings settings;
// As the file system takes it: bytes, which need not be UTF-8.
extern std::string settings_file_path;

// Chooses the file once (settings_choose_file) and reads it. Where nothing is at the
// chosen path the file is created; a file that cannot be opened or read, or one larger than
// 1 MiB, leaves the defaults and stays as it is.
void settings_read();
// Creates the file that settings_read chose, in the user's configuration folder, only while
// nothing is there; a file there is never replaced.
void settings_write();
// In this order: beside the program, for a copy not installed in a system folder
// (settings_portable), when a regular Quorvane.ini is there that root or the running user
// owns and only its owner may write; else the user's own, $XDG_CONFIG_HOME/Quorvane/Quorvane.ini
// ($HOME/.config/..., or the user database's home, when that is unset or not absolute; for
// root always the user database's home), when anything is there; else the first
// Quorvane/Quorvane.ini in $XDG_CONFIG_DIRS (/etc/xdg when unset; for root always /etc/xdg)
// that the rule of the beside file trusts; else the user's own, which is then created. A
// trusted file beside the program or in a system folder that fails to open is still the choice,
// so that it is read and written neither; neither of them is ever written.
// Returns the chosen path, also kept in settings_file_path; empty when no home folder is known.
std::string settings_choose_file();
// Whether a program at this path is a copy of its own (a portable folder, a build tree), whose
// settings may lie beside it; not one installed in a system folder (/usr, /bin, /sbin).
bool settings_portable(std::string_view program);
// The file beside a program at this path: its folder and "/Quorvane.ini".
std::string settings_path_beside(std::string_view program);
void settings_reset();
void settings_parse_line(const char16_t* line);
// Position in the line where a setting line's value begins, if it has one.
std::optional<std::size_t> settings_find_value(std::u16string_view line, std::u16string_view key);

// Tests place the file elsewhere by naming the program's path; nullopt restores the real one.
void settings_set_program_path(std::optional<std::string> path);
// Tests name the configuration folder, for root too; nullopt takes it from the environment again.
void settings_set_config_home(std::optional<std::string> folder);
// Tests name the system's folders, as XDG_CONFIG_DIRS lists them, for root too; nullopt takes
// them from the environment again.
void settings_set_config_dirs(std::optional<std::string> folders);

}  // namespace qvk
