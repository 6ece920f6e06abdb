// SPDX-License-Identifier: BSD-2-Clause
#include <string>

#include "app/acting.h"
#include "app/commands.h"
#include "app/dialogs.h"
#include "app/resources.h"
#include "app/texts.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/xmalloc.h"
#include "settings/settings.h"

namespace qvk {
namespace {

constexpr MainCommands real_commands{cmd_generate_key, cmd_change_passphrase, cmd_change_comment,
                                     cmd_show_fingerprint};
// The table that run_selected_command reads; main_dialog_set_commands may point it elsewhere.
const MainCommands* commands = &real_commands;

// What the open-file dialog may give: a path the system takes (PATH_MAX) and its terminator.
constexpr int browse_capacity = 4097;
// The suffix's size counts its terminator, so the longest path accepted here plus ".pub" fills
// identity_path exactly.
static_assert(longest_identity_path + sizeof texts::public_key_suffix == identity_path_size);

// Lets the log code reach the dialog through the backend: its window type is cast back to a handle
// here.
std::intptr_t send_report(ReportWindow window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
  return ui::backend().send_message(static_cast<ui::WindowHandle>(window), message, wparam, lparam);
}

void post_report(ReportWindow window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
  ui::backend().post_message(static_cast<ui::WindowHandle>(window), message, wparam, lparam);
}

void open_main_dialog(ui::WindowHandle dialog) {
  ui::Backend& ui = ui::backend();
  main_window = dialog;
  log_set_report_channel({send_report, post_report});
  log_set_report_window(dialog);
  ui.set_check(dialog, IDC_GENERATE, true);
  settings_read();
  // With no folder set, the field is left as it is, even when settings hold a file name.
  if (!settings.config_folder.empty()) {
    std::u16string text = settings.config_folder;
    // A folder such as "/" already ends in a slash and must not get a second one.
    if (text.back() != u'/') text += u'/';
    text += settings.identity_file;
    ui.set_item_text(dialog, IDC_IDENTITY, text.c_str());
  }
  ui.set_small_icon(dialog, IDI_KEYGEN);
}

void run_selected_command(ui::WindowHandle dialog) {
  ui::Backend& ui = ui::backend();
  // The field is read whole: a path cut short would name another file.
  std::u16string text(static_cast<std::size_t>(ui.get_item_text_length(dialog, IDC_IDENTITY)) + 1, u'\0');
  // Cut to the count of units read, which drops the one set aside for the terminator.
  text.resize(static_cast<std::size_t>(ui.get_item_text(dialog, IDC_IDENTITY, text.data(), static_cast<int>(text.size()))));
  std::string path = wide_to_utf8(text);
  // Emptied before the checks, so a refused field leaves no path from an earlier command behind.
  identity_path[0] = '\0';
  if (text.empty()) {
    show_box(texts::specify_identity_file, ui::MB_ICONWARNING);
    return;
  }
  // Measured in UTF-8 bytes, not UTF-16 units: "é" is one unit but two bytes.
  if (path.size() > longest_identity_path) {
    show_box(texts::path_too_long, ui::MB_ICONERROR);
    return;
  }
  strlcpy(identity_path, path.c_str(), identity_path_size);
  // Built on each call, so it follows the table set last. The use tells run_as_path_owner whether
  // the command reads the path, saves there, or also saves the public key file beside it.
  const struct {
    int id;
    Outcome (*run)();
    PathUse use;
  } order[] = {{IDC_GENERATE, commands->generate_key, PathUse::saves_with_public},
               {IDC_CHANGE_PASSPHRASE, commands->change_passphrase, PathUse::saves},
               {IDC_CHANGE_COMMENT, commands->change_comment, PathUse::saves_with_public},
               {IDC_SHOW_FINGERPRINT, commands->show_fingerprint, PathUse::reads}};
  for (const auto& command : order) {
    if (ui.is_checked(dialog, command.id)) {
      // Each command has told the user how it ended.
      run_as_path_owner(command.run, command.use);
      return;
    }
  }
}

// The choice lasts until the program ends; the settings file is not rewritten.
void browse(ui::WindowHandle dialog) {
  char16_t path[browse_capacity] = {};
  if (!choose_identity_file(main_window, texts::open_title, texts::open_filter_name, texts::open_filter_pattern,
                            settings.config_folder.c_str(), path, browse_capacity))
    return;
  ui::backend().set_item_text(dialog, IDC_IDENTITY, path);
  // The folder string first holds the whole path and is then cut down, so this must come after the
  // dialog, which is given the old folder to start in.
  std::u16string& folder = settings.config_folder;
  folder = path;
  std::size_t slash = folder.rfind(u'/');
  if (slash == std::u16string::npos) {
    // A bare name: it stays relative, with no folder to propose.
    settings.identity_file = folder;
    // Only after the name was copied out of the same string.
    folder.clear();
    return;
  }
  settings.identity_file = folder.substr(slash + 1);
  folder.resize(slash);
  // Keeps a folder with no other slash recognizable as one: "/id" is cut to "" and becomes "/",
  // "keys/id" is cut to "keys" and becomes "keys/", while "/a/id" stays "/a".
  if (folder.find(u'/') == std::u16string::npos) folder += u'/';
}

}  // namespace

// Null brings the real commands back. Only the pointer is kept, so the table must outlive its use.
void main_dialog_set_commands(const MainCommands* c) { commands = c ? c : &real_commands; }

bool choose_identity_file(ui::WindowHandle owner, const char16_t* title, const char16_t* filter_name,
                          const char16_t* filter_pattern, const char16_t* initial_folder, char16_t* path,
                          int path_size) {
  return ui::backend().open_file({owner, title, filter_name, filter_pattern, initial_folder, path, path_size});
}

// Reports from the key library arrive here too and stay unhandled, so they show nothing.
std::intptr_t main_dialog_proc(ui::WindowHandle dialog, std::uint32_t message, std::uintptr_t wparam,
                               std::intptr_t) {
  if (message == ui::WM_INITDIALOG) {
    open_main_dialog(dialog);
    return 1;
  }
  if (message != ui::WM_COMMAND) return 0;
  // The control's id is in the low 16 bits. OK runs a command and leaves the dialog open for
  // another; Cancel ends it.
  switch (wparam & 0xFFFF) {
    case ui::IDOK:
      run_selected_command(dialog);
      return 1;
    case ui::IDCANCEL:
      ui::backend().end_dialog(dialog, 0);
      return 1;
    case IDC_BROWSE:
      browse(dialog);
      return 1;
  }
  return 0;
}

}  // namespace qvk
