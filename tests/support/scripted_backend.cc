// SPDX-License-Identifier: BSD-2-Clause
#include "support/scripted_backend.h"

#include <algorithm>

#include "app/resources.h"
#include "platform/text.h"

namespace qvk {

// Plays the windowing system in memory, so that dialog code runs without a screen or a user. A
// test first queues dialog scripts, answers to questions and file choices; the code under test
// then calls the backend, which records what it would show in shown and takes the next queued
// item. A dialog is an object whose procedure receives messages directly, and messages posted
// meanwhile wait in a queue until deliver_posted runs them. Anything unexpected is reported as a
// test failure and then given a harmless answer such as cancel or No, so the run goes on.
// expect_all_used, called last, reports what was queued but not used.
std::string utf8(const std::u16string& text) { return wide_to_utf8(text); }

Shown Shown::box(ui::WindowHandle owner, std::u16string text, std::u16string caption, std::uint32_t style) {
  Shown s;
  s.kind = Kind::Box;
  s.owner = owner;
  s.text = std::move(text);
  s.caption = std::move(caption);
  s.style = style;
  return s;
}

// Sets the same fields that dialog_box records for IDD_PROMPT, so the result can serve as the
// expected entry in shown.
Shown Shown::prompt(ui::WindowHandle owner, std::u16string caption, std::u16string text, bool hidden) {
  Shown s;
  s.kind = Kind::Dialog;
  s.owner = owner;
  s.caption = std::move(caption);
  s.text = std::move(text);
  s.dialog = IDD_PROMPT;
  s.hidden = hidden;
  return s;
}

Shown Shown::cursor_change(ui::Cursor cursor) {
  Shown s;
  s.kind = Kind::Cursor;
  s.cursor = cursor;
  return s;
}

// GoogleTest finds this overload by its name and argument type, and prints readable text in place
// of raw bytes when a comparison fails.
void PrintTo(const Shown& s, std::ostream* out) {
  switch (s.kind) {
    case Shown::Kind::Box:
      *out << "box(owner " << s.owner << ", \"" << utf8(s.text) << "\", \"" << utf8(s.caption) << "\", style "
           << s.style << ")";
      break;
    case Shown::Kind::Dialog:
      *out << "dialog " << s.dialog << "(owner " << s.owner << ", \"" << utf8(s.caption) << "\", \""
           << utf8(s.text) << "\"" << (s.hidden ? ", hidden" : "") << ")";
      break;
    case Shown::Kind::OpenFile:
      *out << "open-file(owner " << s.owner << ", \"" << utf8(s.caption) << "\", in \"" << utf8(s.text) << "\")";
      break;
    case Shown::Kind::Cursor:
      *out << (s.cursor == ui::Cursor::Wait ? "wait cursor" : "arrow cursor");
      break;
  }
}

// --- the live dialog ---

ui::WindowHandle ScriptedDialog::handle() { return reinterpret_cast<ui::WindowHandle>(this); }

std::string ScriptedDialog::describe() const { return "dialog " + std::to_string(template_->resource_id); }

// A missing control fails the test but does not stop it. Callers must take the null: readers then
// give an empty text, false or 0, and setters do nothing.
ScriptedDialog::Control* ScriptedDialog::find(int id) {
  for (Control& c : controls_)
    if (c.tmpl.id == id) return &c;
  ADD_FAILURE() << describe() << " has no control " << id;
  return nullptr;
}

std::u16string ScriptedDialog::text(int id) {
  Control* c = find(id);
  return c ? c->text : std::u16string();
}

void ScriptedDialog::set_text(int id, std::u16string text) {
  if (Control* c = find(id)) c->text = std::move(text);
}

bool ScriptedDialog::checked(int id) {
  Control* c = find(id);
  return c && c->checked;
}

void ScriptedDialog::set_check(int id, bool checked) {
  if (Control* c = find(id)) c->checked = checked;
}

void ScriptedDialog::click_radio(int id) {
  Control* clicked = find(id);
  if (clicked == nullptr) return;
  if (clicked->tmpl.kind != ui::ControlKind::AutoRadioButton) {
    ADD_FAILURE() << "control " << id << " of " << describe() << " is no radio button";
    return;
  }
  // The group runs from a control marked as its start up to the next such control.
  auto at = controls_.begin() + (clicked - controls_.data());
  // Walks back to the nearest control marked as a group start, or to the first control when none
  // is marked.
  auto first = at;
  while (first != controls_.begin() && !(first->tmpl.style & ui::STYLE_GROUP)) --first;
  // The first control is let through by name because it carries the group mark itself, which would
  // otherwise end the loop at once. With A (marked), B, C, D (marked), a click on C clears A, B
  // and C and leaves D alone. Controls of other kinds inside the group are skipped.
  for (auto c = first; c != controls_.end() && (c == first || !(c->tmpl.style & ui::STYLE_GROUP)); ++c)
    if (c->tmpl.kind == ui::ControlKind::AutoRadioButton) c->checked = false;
  clicked->checked = true;
}

char16_t ScriptedDialog::password_char(int id) {
  Control* c = find(id);
  return c ? c->password_char : 0;
}

std::intptr_t ScriptedDialog::press(int id) {
  // Cancel needs no control behind it, since Escape sends IDCANCEL even in a dialog without a
  // Cancel button.
  if (id != ui::IDCANCEL) {
    Control* c = find(id);
    if (c == nullptr) return 0;
    if (c->tmpl.kind != ui::ControlKind::PushButton && c->tmpl.kind != ui::ControlKind::DefPushButton) {
      ADD_FAILURE() << "control " << id << " of " << describe() << " is no push button";
      return 0;
    }
  }
  // The low word of wparam carries the control's id; the mask keeps the high word, the
  // notification code, at 0, which means a click. An id of -1 thus travels as 0xFFFF.
  return send(ui::WM_COMMAND, static_cast<std::uintptr_t>(id) & 0xFFFF);
}

std::intptr_t ScriptedDialog::press_enter() {
  for (const Control& c : controls_)
    if (c.tmpl.kind == ui::ControlKind::DefPushButton) return press(c.tmpl.id);
  ADD_FAILURE() << describe() << " has no default push button";
  return 0;
}

std::intptr_t ScriptedDialog::press_escape() { return press(ui::IDCANCEL); }

std::intptr_t ScriptedDialog::send(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
  if (ended_) {
    ADD_FAILURE() << describe() << " has ended; message " << message << " not delivered";
    return 0;
  }
  std::intptr_t answer = proc_(handle(), message, wparam, lparam);
  // Messages the procedure posted while answering are handled before the script goes on, so its
  // next step sees their effects.
  backend_->deliver_posted();
  return answer;
}

// --- scripting ---

void ScriptedBackend::on_dialog(int template_id, DialogScript script) {
  // Scripts and prompt answers share this one queue, so they must be scripted in the order in
  // which the dialogs will open.
  steps_.push_back({template_id, "a script for dialog " + std::to_string(template_id), std::move(script)});
}

namespace {

// The script holds copies of both texts, because it runs long after the call that queued it.
// Without a typed text it presses Cancel.
ScriptedBackend::DialogScript prompt_script(std::u16string prompt, std::optional<std::u16string> typed) {
  return [prompt, typed](ScriptedDialog& d) {
    std::u16string shown = d.text(IDC_PROMPT_TEXT);
    // The wording is checked before anything is typed, so an answer meant for one prompt never
    // goes into another; the wrong prompt is cancelled instead.
    if (shown != prompt) {
      ADD_FAILURE() << "prompt \"" << utf8(shown) << "\" opened where \"" << utf8(prompt) << "\" was scripted";
      d.press_escape();
      return;
    }
    if (typed) {
      d.set_text(IDC_PROMPT_INPUT, *typed);
      d.press(ui::IDOK);
    } else {
      d.press(ui::IDCANCEL);
    }
  };
}

}  // namespace

void ScriptedBackend::answer_prompt(std::u16string prompt, std::u16string typed) {
  steps_.push_back({IDD_PROMPT, "the prompt \"" + utf8(prompt) + "\"", prompt_script(prompt, std::move(typed))});
}

void ScriptedBackend::cancel_prompt(std::u16string prompt) {
  steps_.push_back({IDD_PROMPT, "cancel at the prompt \"" + utf8(prompt) + "\"", prompt_script(prompt, std::nullopt)});
}

void ScriptedBackend::answer_question(int answer) { answers_.push_back(answer); }
void ScriptedBackend::choose_file(std::u16string path) { files_.emplace_back(std::move(path)); }
// An empty optional stands for a cancel and keeps its place in the order among the chosen paths.
void ScriptedBackend::cancel_open_file() { files_.emplace_back(std::nullopt); }

std::vector<Shown> ScriptedBackend::boxes() const {
  std::vector<Shown> out;
  std::copy_if(shown.begin(), shown.end(), std::back_inserter(out),
               [](const Shown& s) { return s.kind == Shown::Kind::Box; });
  return out;
}

std::vector<Shown> ScriptedBackend::prompts() const {
  std::vector<Shown> out;
  std::copy_if(shown.begin(), shown.end(), std::back_inserter(out),
               [](const Shown& s) { return s.kind == Shown::Kind::Dialog && s.dialog == IDD_PROMPT; });
  return out;
}

void ScriptedBackend::expect_all_used() {
  for (const Step& s : steps_) ADD_FAILURE() << "never opened: " << s.what;
  for (int a : answers_) ADD_FAILURE() << "never asked: a question to be answered " << a;
  for (const auto& f : files_)
    ADD_FAILURE() << "never opened: the open-file dialog to " << (f ? "choose " + utf8(*f) : std::string("cancel"));
  // Emptying the queues keeps a second call from reporting the same leftovers again.
  steps_.clear();
  answers_.clear();
  files_.clear();
}

// --- the backend ---

// A dialog that has ended is gone, as a destroyed window is: messages to it are dropped,
// while operating on it, or on a handle that never was a dialog, is a fault of the caller.
ScriptedDialog* ScriptedBackend::live(ui::WindowHandle handle, const char* operation, bool message) {
  // Ended dialogs stay in the list, which is how a late message to one can be told from a handle
  // that never belonged to a dialog.
  for (auto& d : dialogs_)
    if (d->handle() == handle) {
      if (!d->ended_) return d.get();
      if (!message) ADD_FAILURE() << operation << " on " << d->describe() << ", which has ended";
      return nullptr;
    }
  ADD_FAILURE() << operation << " on a window that never was a dialog";
  return nullptr;
}

void ScriptedBackend::deliver_posted() {
  while (!posted_.empty()) {
    // Copied and removed before the call, since the procedure may post more or cause a nested
    // delivery; each message is thus taken once. The loop also runs what was posted on the way,
    // until nothing is left.
    Posted p = posted_.front();
    posted_.pop_front();
    for (auto& d : dialogs_)
      if (d->handle() == p.window && !d->ended_) {
        std::intptr_t answer = d->proc_(p.window, p.message, p.wparam, p.lparam);
        // The last value is true for a posted message and false for one sent by send_message. A
        // message whose dialog ended while it waited is dropped without an entry here.
        delivered.push_back({p.window, p.message, p.wparam, p.lparam, answer, true});
      }
  }
}

// Ends a dialog that no script ended, the way a user backing out would.
void ScriptedBackend::cancel_leftover(ScriptedDialog& dialog) {
  // The dialog's own cancel handling gets the first chance, so its cleanup runs as it would for a
  // user.
  if (!dialog.ended_) dialog.press_escape();
  // A procedure that ignores Cancel would leave dialog_box without a result, so the dialog is
  // ended by force.
  if (!dialog.ended_) {
    dialog.ended_ = true;
    dialog.result_ = ui::IDCANCEL;
  }
}

int ScriptedBackend::message_box(ui::WindowHandle owner, const char16_t* text, const char16_t* caption,
                                 std::uint32_t style) {
  shown.push_back(Shown::box(owner, text, caption, style));
  // Runs after the box is recorded and before it is answered, so the callback can look at the
  // program's state while the box is up.
  if (on_box) on_box(shown.back());
  // A box without the Yes/No style is answered OK and uses up no scripted answer.
  if ((style & ui::MB_YESNO) == 0) return ui::IDOK;
  if (answers_.empty()) {
    ADD_FAILURE() << "unexpected question \"" << utf8(text) << "\": no answer scripted; answering No";
    return ui::IDNO;
  }
  int answer = answers_.front();
  answers_.pop_front();
  return answer;
}

std::intptr_t ScriptedBackend::dialog_box(const ui::DialogTemplate& tmpl, ui::WindowHandle owner,
                                          ui::DialogProc proc) {
  // The dialog's handle is its address, so it is allocated on its own and does not move when the
  // list grows.
  dialogs_.push_back(std::make_unique<ScriptedDialog>());
  ScriptedDialog& d = *dialogs_.back();
  d.backend_ = this;
  // Only the address is kept, and describe reads through it even after the dialog has ended, so
  // the template must live as long as this entry.
  d.template_ = &tmpl;
  d.proc_ = proc;
  d.owner_ = owner;
  d.caption_ = tmpl.caption;
  // Each control starts with its template's text; later changes touch the live copy and not the
  // template.
  for (const ui::ControlTemplate& c : tmpl.controls) d.controls_.push_back({c, c.text});

  // Initialisation comes before the record is made, because the procedure may set the caption,
  // prompt text and password mask here, and shown must hold what a user would see.
  proc(d.handle(), ui::WM_INITDIALOG, 0, 0);
  deliver_posted();

  Shown seen;
  seen.kind = Shown::Kind::Dialog;
  seen.owner = owner;
  seen.caption = d.caption_;
  seen.dialog = tmpl.resource_id;
  if (tmpl.resource_id == IDD_PROMPT) {
    seen.text = d.text(IDC_PROMPT_TEXT);
    seen.hidden = d.password_char(IDC_PROMPT_INPUT) != 0;
  }
  shown.push_back(seen);
  // A dialog that ended itself during initialisation is recorded but takes no step from the queue.
  if (d.ended_) return d.result_;

  if (steps_.empty()) {
    ADD_FAILURE() << "unexpected " << d.describe() << " \"" << utf8(d.caption_) << "\" \"" << utf8(seen.text)
                  << "\": nothing scripted; cancelling it";
  } else {
    // Taken off the queue before it runs, since the script may press a button that opens another
    // dialog, and that one must find the next step at the front. A step for the wrong dialog is
    // used up as well.
    Step step = std::move(steps_.front());
    steps_.pop_front();
    if (step.template_id != tmpl.resource_id) {
      ADD_FAILURE() << d.describe() << " \"" << utf8(seen.text) << "\" opened where " << step.what
                    << " was scripted; cancelling it";
    } else {
      step.script(d);
      if (!d.ended_) ADD_FAILURE() << d.describe() << " still open after " << step.what << "; cancelling it";
    }
  }
  // Does nothing when the script ended the dialog; in the other cases it makes sure that there is
  // a result to return.
  cancel_leftover(d);
  return d.result_;
}

void ScriptedBackend::end_dialog(ui::WindowHandle dialog, std::intptr_t result) {
  if (ScriptedDialog* d = live(dialog, "end_dialog")) {
    d->ended_ = true;
    d->result_ = result;
  }
}

void ScriptedBackend::set_item_text(ui::WindowHandle dialog, int id, const char16_t* text) {
  if (ScriptedDialog* d = live(dialog, "set_item_text")) d->set_text(id, text);
}

int ScriptedBackend::get_item_text(ui::WindowHandle dialog, int id, char16_t* text, int capacity) {
  if (capacity <= 0) return 0;
  // Set first, so that the caller reads an empty text when the dialog is gone.
  text[0] = 0;
  ScriptedDialog* d = live(dialog, "get_item_text");
  if (d == nullptr) return 0;
  std::u16string value = d->text(id);
  // The capacity includes the terminator: a text of 10 units with a capacity of 8 is cut to 7, and
  // 7 is returned.
  int n = std::min(static_cast<int>(value.size()), capacity - 1);
  std::copy_n(value.begin(), n, text);
  text[n] = 0;
  // Holds the caller's own buffer and not a copy, so it may be looked into only while that buffer
  // exists.
  last_read = {text, capacity};
  return n;
}

int ScriptedBackend::get_item_text_length(ui::WindowHandle dialog, int id) {
  ScriptedDialog* d = live(dialog, "get_item_text_length");
  return d ? static_cast<int>(d->text(id).size()) : 0;
}

void ScriptedBackend::set_check(ui::WindowHandle dialog, int id, bool checked) {
  if (ScriptedDialog* d = live(dialog, "set_check")) d->set_check(id, checked);
}

bool ScriptedBackend::is_checked(ui::WindowHandle dialog, int id) {
  ScriptedDialog* d = live(dialog, "is_checked");
  return d && d->checked(id);
}

void ScriptedBackend::set_password_char(ui::WindowHandle dialog, int id, char16_t mask) {
  if (ScriptedDialog* d = live(dialog, "set_password_char"))
    if (ScriptedDialog::Control* c = d->find(id)) c->password_char = mask;
}

void ScriptedBackend::set_caption(ui::WindowHandle dialog, const char16_t* caption) {
  if (ScriptedDialog* d = live(dialog, "set_caption")) d->caption_ = caption;
}

void ScriptedBackend::set_small_icon(ui::WindowHandle dialog, int icon_id) {
  if (ScriptedDialog* d = live(dialog, "set_small_icon")) d->small_icon_ = icon_id;
}

std::intptr_t ScriptedBackend::send_message(ui::WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                                            std::intptr_t lparam) {
  ScriptedDialog* d = live(window, "send_message", true);
  if (d == nullptr) return 0;
  // Called directly, so the answer is there on return. Unlike ScriptedDialog::send, this leaves
  // posted messages waiting.
  std::intptr_t answer = d->proc_(window, message, wparam, lparam);
  delivered.push_back({window, message, wparam, lparam, answer, false});
  return answer;
}

void ScriptedBackend::post_message(ui::WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                                   std::intptr_t lparam) {
  // The window is checked now and again at delivery, as it may end in between.
  if (live(window, "post_message", true)) posted_.push_back({window, message, wparam, lparam});
}

bool ScriptedBackend::open_file(const ui::OpenFileRequest& r) {
  // Null strings in the request are recorded as empty ones.
  auto text = [](const char16_t* s) { return s ? std::u16string(s) : std::u16string(); };
  open_file_requests.push_back({r.owner, text(r.title), text(r.filter_name), text(r.filter_pattern),
                                text(r.initial_folder), r.path_capacity});
  Shown seen;
  seen.kind = Shown::Kind::OpenFile;
  seen.owner = r.owner;
  seen.caption = text(r.title);
  seen.text = text(r.initial_folder);
  shown.push_back(seen);
  if (files_.empty()) {
    ADD_FAILURE() << "unexpected open-file dialog \"" << utf8(seen.caption) << "\": nothing scripted; cancelling it";
    return false;
  }
  std::optional<std::u16string> choice = std::move(files_.front());
  files_.pop_front();
  // A path needs room for its terminator: with a capacity of 260, 259 units fit and 260 are
  // refused. On refusal or cancel the caller's buffer is left as it was.
  if (!choice || static_cast<int>(choice->size()) >= r.path_capacity) return false;
  std::copy(choice->begin(), choice->end(), r.path);
  r.path[choice->size()] = 0;
  return true;
}

ui::Cursor ScriptedBackend::set_cursor(ui::Cursor cursor) {
  shown.push_back(Shown::cursor_change(cursor));
  // The earlier cursor is returned so that the caller can put it back; that second call is
  // recorded too.
  ui::Cursor previous = cursor_;
  cursor_ = cursor;
  return previous;
}

}  // namespace qvk
