// SPDX-License-Identifier: BSD-2-Clause
// The front end's shared state, its message boxes, the prompt dialog and the main dialog.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "app/commands.h"
#include "ui/ui.h"

namespace qvk {

// The main dialog, owner of every box and prompt; also the report window. Null until it opens.
extern ui::WindowHandle main_window;
// The identity field as 8-bit text, set afresh on every OK; the commands work on it.
inline constexpr int identity_path_size = 1024;
extern char identity_path[identity_path_size];
// The longest path a command takes: the commands append ".pub" to identity_path in place.
inline constexpr std::size_t longest_identity_path = identity_path_size - 1 - 4;

// Message boxes under the caption "QV-keygen", owned by main_window.
int show_box(const char16_t* text, std::uint32_t style);
// An 8-bit message with variable parts, composed in 1024 bytes and shown as UTF-16 text.
int show_box_format(std::uint32_t style, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The composition alone. A text too long for 1024 bytes is cut on a whole UTF-8 character.
void compose_message(char16_t (&out)[1024], const char* format, std::va_list args);

// Asks for visible text: 1 after OK with the whole text in out, 0 after Cancel with out
// untouched. A text holding control characters (is_control_character) or whose 8-bit form
// does not fit 1023 bytes is refused in the prompt ("The text holds control characters.",
// "The text is too long."), which stays open for another try.
int ask_text(const char16_t* caption, const char16_t* prompt, char out[1024]);
// Asks for hidden text: a new text from secure_xmalloc of whatever length was typed, or null
// after Cancel. The caller releases it with wipe_and_free.
char* ask_passphrase(const char16_t* caption, const char16_t* prompt);
// How the latest prompt ended: done after OK, canceled after Cancel ("Canceled by user."
// shown), failed when the backend's input ended (told by the backend).
Outcome prompt_outcome();

std::intptr_t prompt_dialog_proc(ui::WindowHandle dialog, std::uint32_t message, std::uintptr_t wparam,
                                 std::intptr_t lparam);
std::intptr_t main_dialog_proc(ui::WindowHandle dialog, std::uint32_t message, std::uintptr_t wparam,
                               std::intptr_t lparam);

// The system open-file dialog; true with the full path in path when the user chose a file.
bool choose_identity_file(ui::WindowHandle owner, const char16_t* title, const char16_t* filter_name,
                          const char16_t* filter_pattern, const char16_t* initial_folder, char16_t* path,
                          int path_size);

// The commands OK runs, one per radio button; tests put recorders in their place.
struct MainCommands {
  Outcome (*generate_key)();
  Outcome (*change_passphrase)();
  Outcome (*change_comment)();
  Outcome (*show_fingerprint)();
};
// Null restores the real commands.
void main_dialog_set_commands(const MainCommands* commands);

}  // namespace qvk
