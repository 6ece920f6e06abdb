// SPDX-License-Identifier: BSD-2-Clause
// The toolkit seam: what the front end uses of a windowing system. The front end is
// written as dialog templates plus dialog procedures; a backend renders them.
#pragma once

#include <cstdint>
#include <span>

namespace qvk::ui {

struct Window;  // each backend defines its own
using WindowHandle = Window*;

inline constexpr std::uint32_t MB_OK = 0;
inline constexpr std::uint32_t MB_YESNO = 4;
inline constexpr std::uint32_t MB_ICONERROR = 16;
inline constexpr std::uint32_t MB_ICONQUESTION = 32;
inline constexpr std::uint32_t MB_ICONWARNING = 48;
inline constexpr std::uint32_t MB_ICONINFORMATION = 64;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
// What dialog_box gives when the backend's input ended before the dialog did (a terminal
// program reading a pipe); the backend has told so.
inline constexpr int ID_INPUT_ENDED = -2;

// Messages a dialog procedure receives. The error reporter's two messages
// (WM_REPORT, WM_END_OF_WORK) come through send_message / post_message.
inline constexpr std::uint32_t WM_INITDIALOG = 0x0110;
inline constexpr std::uint32_t WM_COMMAND = 0x0111;  // wparam: command id in the low 16 bits

enum class ControlKind { DefPushButton, PushButton, AutoRadioButton, StaticText, Edit };

enum ControlStyle : std::uint32_t {
  STYLE_TABSTOP = 1,
  STYLE_GROUP = 2,  // starts a group: the radio buttons after it up to the next group are one set
  STYLE_BORDER = 4,
  STYLE_AUTOHSCROLL = 8,
};

inline constexpr int ID_NONE = -1;

struct ControlTemplate {
  int id;
  ControlKind kind;
  const char16_t* text;  // "&" marks the mnemonic
  int x, y, cx, cy;      // dialog units
  std::uint32_t style;
};

struct DialogTemplate {
  int resource_id;
  const char16_t* caption;
  int cx, cy;  // dialog units
  const char16_t* font_face;
  int font_points;
  bool system_menu;
  std::span<const ControlTemplate> controls;
};

// Returns nonzero when it handled the message.
using DialogProc = std::intptr_t (*)(WindowHandle dialog, std::uint32_t message, std::uintptr_t wparam,
                                     std::intptr_t lparam);

struct OpenFileRequest {
  WindowHandle owner;
  const char16_t* title;
  const char16_t* filter_name;
  const char16_t* filter_pattern;  // "*": every file
  const char16_t* initial_folder;
  char16_t* path;     // receives the chosen full path
  int path_capacity;  // in UTF-16 units, terminator included
};

enum class Cursor { Arrow, Wait };

class Backend {
 public:
  virtual ~Backend() = default;

  // Modal; returns IDOK, IDYES or IDNO. A null owner is allowed.
  virtual int message_box(WindowHandle owner, const char16_t* text, const char16_t* caption,
                          std::uint32_t style) = 0;
  // Modal; returns the value given to end_dialog.
  virtual std::intptr_t dialog_box(const DialogTemplate& dialog, WindowHandle owner, DialogProc proc) = 0;

  virtual void end_dialog(WindowHandle dialog, std::intptr_t result) = 0;
  virtual void set_item_text(WindowHandle dialog, int id, const char16_t* text) = 0;
  // Copies at most capacity - 1 units and a terminator; returns the units copied.
  virtual int get_item_text(WindowHandle dialog, int id, char16_t* text, int capacity) = 0;
  // The units of an item's text, terminator not counted; one more reads it whole.
  virtual int get_item_text_length(WindowHandle dialog, int id) = 0;
  virtual void set_check(WindowHandle dialog, int id, bool checked) = 0;
  virtual bool is_checked(WindowHandle dialog, int id) = 0;
  virtual void set_password_char(WindowHandle dialog, int id, char16_t mask) = 0;
  virtual void set_caption(WindowHandle dialog, const char16_t* caption) = 0;
  virtual void set_small_icon(WindowHandle dialog, int icon_id) = 0;

  // Delivers a message to the window's dialog procedure and returns its answer.
  virtual std::intptr_t send_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                                     std::intptr_t lparam) = 0;
  // Queues a message for the window's dialog procedure.
  virtual void post_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                            std::intptr_t lparam) = 0;

  // The system open-file dialog; true when the user chose a file (it need not exist).
  virtual bool open_file(const OpenFileRequest& request) = 0;
  // Returns the cursor that was shown before.
  virtual Cursor set_cursor(Cursor cursor) = 0;
  // Called now and then during long work under the wait cursor: a backend may show that it
  // goes on. It must return at once.
  virtual void still_working() {}
};

void set_backend(Backend* backend);
Backend& backend();

}  // namespace qvk::ui
