// SPDX-License-Identifier: BSD-2-Clause
#include "ui/qt/qt_backend.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QDialog>
#include <QFileDialog>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcutEvent>
#include <QString>
#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "ui/qt/fit.h"
#include "ui/qt/icons.h"

namespace qvk::ui {

// A live dialog made from a template; the handle the procedures see.
struct Window {
  QDialog* dialog = nullptr;
  DialogProc proc = nullptr;
  std::vector<std::pair<int, QWidget*>> items;  // template order
  std::vector<QRect> base;                      // of each item, converted from the template
  QSize base_size;
  bool fitted = false;  // to its texts, once its procedure has set them
  std::intptr_t result = -1;                    // -1: ended without end_dialog
  // Tells dialog_box that the procedure ended the dialog while still handling WM_INITDIALOG.
  bool ended = false;
};

namespace {

QString qstr(const char16_t* text) { return text ? QString::fromUtf16(text) : QString(); }

// Copies at most capacity - 1 units and a terminator; returns the units copied.
int copy_out(const QString& s, char16_t* dest, int capacity) {
  // With no room even for the terminator nothing is written. Otherwise dest ends up terminated: a
  // text of 12 units into a capacity of 10 gives 9 units and the zero at dest[9].
  if (dest == nullptr || capacity <= 0) return 0;
  int n = static_cast<int>(std::min<qsizetype>(s.size(), capacity - 1));
  std::copy_n(reinterpret_cast<const char16_t*>(s.utf16()), n, dest);
  dest[n] = u'\0';
  return n;
}

// Calls the procedure directly and hands back its answer; a window without a procedure answers 0.
std::intptr_t deliver(Window* w, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
  return w->proc ? w->proc(w, message, wparam, lparam) : 0;
}

// Escape and the window's close button come here; the procedure decides whether
// the dialog ends, as with a command from a button.
class TemplateDialog final : public QDialog {
 public:
  TemplateDialog(Window& window, QWidget* parent, Qt::WindowFlags flags)
      : QDialog(parent, flags), window_(window) {}

  // QDialog::reject is not called, so Qt does not close the dialog by itself. It stays open until
  // the procedure calls end_dialog, which goes through done() and so does not come back here.
  void reject() override { deliver(&window_, WM_COMMAND, IDCANCEL, 0); }

 private:
  // Must outlive the dialog; dialog_box declares the Window first for that reason.
  Window& window_;
};

// The dialog base units of a font, and dialog units to pixels with them.
struct BaseUnits {
  int x, y;

  explicit BaseUnits(const QFont& font) {
    QFontMetrics fm(font);
    // Average width of the 52 letters, rounded: an advance of 364 gives 364 / 26 = 14, then (14 +
    // 1) / 2 = 7.
    x = (fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 26 + 1) / 2;
    y = fm.height();
  }
  // A horizontal unit is a quarter of x, a vertical one an eighth of y; the added half of the
  // divisor rounds to the nearest pixel. With x = 7, 50 units give 352 / 4 = 88; with y = 16, 14
  // units give 228 / 8 = 28.
  int px(int du) const { return (du * x + 2) / 4; }
  int py(int du) const { return (du * y + 4) / 8; }
};

// A doubled ampersand is a literal one and is skipped as a pair: in "A && &B" the first two are
// passed over and the one before B counts. An ampersand at the very end marks nothing.
bool has_mnemonic(const QString& text) {
  for (qsizetype i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != u'&') continue;
    if (text[i + 1] != u'&') return true;
    ++i;
  }
  return false;
}

// A null widget fails each cast and gives an empty text, so callers may pass the result of item()
// unchecked.
QString text_of(QWidget* c) {
  if (auto* e = qobject_cast<QLineEdit*>(c)) return e->text();
  if (auto* l = qobject_cast<QLabel*>(c)) return l->text();
  if (auto* b = qobject_cast<QAbstractButton*>(c)) return b->text();
  return QString();
}

// A button whose Alt+letter clicks it at once, as on the templates' own platform: Qt's
// animated click takes effect only 100 ms later, so that an Enter typed meanwhile would run the
// command selected before.
template <class Button>
class ShortcutClicksAtOnce : public Button {
 public:
  using Button::Button;

 protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::Shortcut) {
      auto* shortcut = static_cast<QShortcutEvent*>(e);
      if (shortcut->key() == this->shortcut() && !shortcut->isAmbiguous()) {
        // As Qt's own click by shortcut, a radio button takes the focus.
        if (this->isCheckable() && (this->focusPolicy() & Qt::ClickFocus)) this->setFocus(Qt::ShortcutFocusReason);
        this->click();
        return true;
      }
    }
    return Button::event(e);
  }
};

QWidget* make_control(const ControlTemplate& c, QWidget* parent) {
  QString text = qstr(c.text);
  Qt::FocusPolicy focus = (c.style & STYLE_TABSTOP) ? Qt::StrongFocus : Qt::ClickFocus;
  switch (c.kind) {
    case ControlKind::DefPushButton:
    case ControlKind::PushButton: {
      auto* b = new ShortcutClicksAtOnce<QPushButton>(text, parent);
      b->setAutoDefault(true);  // a focused push button is the one Enter presses
      b->setDefault(c.kind == ControlKind::DefPushButton);
      b->setFocusPolicy(focus);
      return b;
    }
    case ControlKind::AutoRadioButton: {
      auto* b = new ShortcutClicksAtOnce<QRadioButton>(text, parent);
      b->setFocusPolicy(focus);
      return b;
    }
    case ControlKind::StaticText: {
      auto* l = new QLabel(text, parent);
      l->setTextFormat(Qt::PlainText);
      l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      l->setWordWrap(true);
      return l;
    }
    case ControlKind::Edit: {
      auto* e = new QLineEdit(text, parent);
      // No limit, as the template sets none: Qt's own would cut a long pasted passphrase.
      e->setMaxLength(std::numeric_limits<int>::max());
      e->setFrame((c.style & STYLE_BORDER) != 0);
      e->setFocusPolicy(focus);
      return e;
    }
  }
  return new QWidget(parent);
}

QMessageBox::Icon icon_for(std::uint32_t style) {
  // The icon is a number held in these four bits, compared as a whole and not flag by flag; the
  // low four bits choose the buttons.
  switch (style & 0xF0) {
    case MB_ICONERROR: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONWARNING: return QMessageBox::Warning;
    case MB_ICONINFORMATION: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
  }
}

class QtBackend final : public Backend {
 public:
  QtBackend(int& argc, char** argv) {
    // Qt allows one application object. Where one exists already it is used, and app_ stays null.
    if (QCoreApplication::instance() == nullptr) app_ = std::make_unique<QApplication>(argc, argv);
    // Otherwise closing a dialog with no other window open could make Qt quit the application,
    // though another dialog may follow.
    QApplication::setQuitOnLastWindowClosed(false);
    // Metric-compatible faces, so that layouts in dialog units keep their proportions.
    QFont::insertSubstitutions(QStringLiteral("Arial"), {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo")});
    // The font database is read now, while the self-test runs on its own thread, rather
    // than when the first dialog opens.
    QFontDatabase::families();
  }

  ~QtBackend() override {
    // The override cursor belongs to the application, which may outlive this backend when it was
    // made elsewhere.
    if (cursor_ == Cursor::Wait) QApplication::restoreOverrideCursor();
  }

  int message_box(WindowHandle owner, const char16_t* text, const char16_t* caption,
                  std::uint32_t style) override {
    QMessageBox box(parent_of(owner));
    box.setWindowTitle(qstr(caption));
    box.setTextFormat(Qt::PlainText);  // paths and comments are shown as they are, never as markup
    box.setText(qstr(text));
    box.setIcon(icon_for(style));
    if ((style & 0x0F) == MB_YESNO) {
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box.setDefaultButton(QMessageBox::Yes);
      box.setEscapeButton(QMessageBox::No);  // closing the box is the cautious answer
    } else {
      box.setStandardButtons(QMessageBox::Ok);
    }
    switch (box.exec()) {
      case QMessageBox::Yes: return IDYES;
      case QMessageBox::No: return IDNO;
      default: return IDOK;
    }
  }

  std::intptr_t dialog_box(const DialogTemplate& t, WindowHandle owner, DialogProc proc) override {
    Window w;
    w.proc = proc;
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (t.system_menu) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    auto dialog = std::make_unique<TemplateDialog>(w, parent_of(owner), flags);
    w.dialog = dialog.get();
    dialog->setWindowTitle(qstr(t.caption));
    dialog->setModal(true);
    QFont font(qstr(t.font_face));
    font.setPointSize(t.font_points);
    dialog->setFont(font);
    const BaseUnits units(dialog->font());
    w.base_size = QSize(units.px(t.cx), units.py(t.cy));
    dialog->setFixedSize(w.base_size);

    build_controls(w, t, units);
    live_.push_back(&w);
    if (deliver(&w, WM_INITDIALOG, 0, 0) != 0) focus_first_tab_stop(w);
    // With the texts its procedure gave it.
    fit(w);
    if (!w.ended) dialog->exec();
    std::erase(live_, &w);
    return w.result;
  }

  void end_dialog(WindowHandle dialog, std::intptr_t result) override {
    Window* w = live(dialog);
    if (w == nullptr) return;
    // Kept here because done() takes only an int. The dialog stays live until exec returns, so a
    // second call before then replaces the result.
    w->result = result;
    w->ended = true;
    w->dialog->done(0);
  }

  void set_item_text(WindowHandle dialog, int id, const char16_t* text) override {
    QWidget* c = item(dialog, id);
    QString s = qstr(text);
    if (auto* e = qobject_cast<QLineEdit*>(c)) {
      e->setText(s);
      e->setCursorPosition(0);
    } else if (auto* l = qobject_cast<QLabel*>(c)) {
      l->setText(s);
    } else if (auto* b = qobject_cast<QAbstractButton*>(c)) {
      b->setText(s);
    }
    // A new text on an open dialog gets its room too.
    if (Window* w = live(dialog); w != nullptr && w->fitted) fit(*w);
  }

  int get_item_text(WindowHandle dialog, int id, char16_t* text, int capacity) override {
    return copy_out(text_of(item(dialog, id)), text, capacity);
  }

  // In UTF-16 units without the terminator: a buffer for get_item_text needs one more.
  int get_item_text_length(WindowHandle dialog, int id) override {
    return static_cast<int>(text_of(item(dialog, id)).size());
  }

  void set_check(WindowHandle dialog, int id, bool checked) override {
    auto* b = qobject_cast<QAbstractButton*>(item(dialog, id));
    if (b == nullptr || !b->isCheckable()) return;
    // An exclusive group refuses to clear its checked button; the seam allows it.
    QButtonGroup* group = b->group();
    bool exclusive = group && group->exclusive();
    // Only clearing needs this; when a button is checked, the group clears the others itself.
    // Exclusiveness is put back below so that clicks keep working as a choice of one.
    if (exclusive && !checked) group->setExclusive(false);
    b->setChecked(checked);
    if (exclusive && !checked) group->setExclusive(true);
  }

  bool is_checked(WindowHandle dialog, int id) override {
    auto* b = qobject_cast<QAbstractButton*>(item(dialog, id));
    return b && b->isChecked();
  }

  void set_password_char(WindowHandle dialog, int id, char16_t mask) override {
    auto* e = qobject_cast<QLineEdit*>(item(dialog, id));
    if (e == nullptr) return;
    if (mask == 0) {
      e->setEchoMode(QLineEdit::Normal);
      e->setStyleSheet(QString());
    } else {
      e->setEchoMode(QLineEdit::Password);
      // The style sheet takes the character as its decimal code: a mask of u'*' is written as 42.
      e->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: %1; }").arg(int(mask)));
    }
  }

  void set_caption(WindowHandle dialog, const char16_t* caption) override {
    if (Window* w = live(dialog)) w->dialog->setWindowTitle(qstr(caption));
  }

  void set_small_icon(WindowHandle dialog, int icon_id) override {
    Window* w = live(dialog);
    if (w == nullptr) return;
    QIcon icon = resource_icon(icon_id);
    if (!icon.isNull()) w->dialog->setWindowIcon(icon);
  }

  std::intptr_t send_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                             std::intptr_t lparam) override {
    Window* w = live(window);
    // Runs the procedure before returning, unlike post_message.
    return w ? deliver(w, message, wparam, lparam) : 0;
  }

  void post_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                    std::intptr_t lparam) override {
    Window* w = live(window);
    if (w == nullptr) return;
    // Queued on the dialog: a message still waiting when the dialog goes is dropped with it.
    QMetaObject::invokeMethod(
        w->dialog, [this, w, message, wparam, lparam] {
          // Looked up again on delivery, as the dialog may have left live_ since the message was
          // posted.
          if (live(w)) deliver(w, message, wparam, lparam);
        },
        Qt::QueuedConnection);
  }

  bool open_file(const OpenFileRequest& r) override {
    if (r.path == nullptr || r.path_capacity <= 0) return false;
    QString filter;
    // Qt takes the patterns from the parentheses: a name "Keys" and a pattern "*.key" give "Keys
    // (*.key)".
    if (r.filter_name) filter = QStringLiteral("%1 (%2)").arg(qstr(r.filter_name), qstr(r.filter_pattern));
    QFileDialog dialog(parent_of(r.owner), qstr(r.title), qstr(r.initial_folder), filter);
    // Qt's own dialog: the desktop's open dialogs refuse a name that does not exist yet.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    r.path[0] = u'\0';  // an output only: what the caller left there is not read
    if (dialog.exec() != QDialog::Accepted) return false;
    const QStringList files = dialog.selectedFiles();
    // A path that does not fit is refused, not cut, as a cut one would name another file: a
    // capacity of 260 takes at most 259 units. The caller's buffer is left empty.
    if (files.isEmpty() || files.first().isEmpty() || files.first().size() >= r.path_capacity) return false;
    copy_out(files.first(), r.path, r.path_capacity);
    return true;
  }

  Cursor set_cursor(Cursor cursor) override {
    Cursor before = cursor_;
    // Qt keeps override cursors on a stack. Acting only on a change keeps it to one push and one
    // pop, however often Wait is set in a row.
    if (cursor == Cursor::Wait && before != Cursor::Wait) QApplication::setOverrideCursor(Qt::WaitCursor);
    if (cursor == Cursor::Arrow && before == Cursor::Wait) QApplication::restoreOverrideCursor();
    cursor_ = cursor;
    return before;
  }

 private:
  Window* live(WindowHandle h) const {
    // Compares pointers without following the handle, so one whose dialog has gone, or a null one,
    // just gives null.
    return std::find(live_.begin(), live_.end(), h) != live_.end() ? h : nullptr;
  }

  QWidget* parent_of(WindowHandle owner) const {
    Window* w = live(owner);
    return w ? w->dialog : nullptr;
  }

  QWidget* item(WindowHandle dialog, int id) const {
    Window* w = live(dialog);
    // ID_NONE may be shared by several controls, so it finds none of them.
    if (w == nullptr || id == ID_NONE) return nullptr;
    for (auto& [item_id, widget] : w->items)
      if (item_id == id) return widget;
    return nullptr;
  }

  // Made in template order, which Qt also takes as the tab order. The object names
  // ("item<id>") let tests and accessibility tools find a control by its id.
  static void build_controls(Window& w, const DialogTemplate& t, const BaseUnits& units) {
    QButtonGroup* group = nullptr;
    int index = 0;
    for (const ControlTemplate& c : t.controls) {
      if (c.style & STYLE_GROUP) group = nullptr;
      QWidget* widget = make_control(c, w.dialog);
      w.base.emplace_back(units.px(c.x), units.py(c.y), units.px(c.cx), units.py(c.cy));
      widget->setGeometry(w.base.back());
      widget->setObjectName(c.id != ID_NONE ? QStringLiteral("item%1").arg(c.id) : QStringLiteral("control%1").arg(index));
      if (auto* radio = qobject_cast<QRadioButton*>(widget)) {
        if (group == nullptr) group = new QButtonGroup(w.dialog);
        group->addButton(radio);
      } else if (auto* b = qobject_cast<QPushButton*>(widget)) {
        QObject::connect(b, &QPushButton::clicked, b, [&w, id = c.id] {
          deliver(&w, WM_COMMAND, static_cast<std::uint16_t>(id), 0);
        });
      }
      w.items.emplace_back(c.id, widget);
      ++index;
    }
    // A label's mnemonic moves the focus to the control after it.
    for (std::size_t i = 0; i + 1 < w.items.size(); ++i) {
      auto* label = qobject_cast<QLabel*>(w.items[i].second);
      if (label == nullptr || !has_mnemonic(label->text())) continue;
      for (std::size_t j = i + 1; j < w.items.size(); ++j) {
        if (w.items[j].second->focusPolicy() != Qt::NoFocus) {
          label->setBuddy(w.items[j].second);
          break;
        }
      }
    }
  }

  static void fit(Window& w) {
    std::vector<QWidget*> controls;
    for (auto& entry : w.items) controls.push_back(entry.second);
    fit_to_texts(w.dialog, controls, w.base, w.base_size);
    w.fitted = true;
  }

  static void focus_first_tab_stop(Window& w) {
    for (auto& entry : w.items) {
      QWidget* widget = entry.second;
      // Runs after WM_INITDIALOG, so it sees the controls as the procedure left them. If none
      // qualifies, the focus is left to Qt.
      if ((widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled()) {
        // With this reason a line edit also selects its text, so that typing replaces it.
        widget->setFocus(Qt::TabFocusReason);
        return;
      }
    }
  }

  std::unique_ptr<QApplication> app_;  // first member: outlives everything else here
  // Points at the Window objects on the stack of the running dialog_box calls; a dialog opened
  // from another adds a second entry.
  std::vector<Window*> live_;
  Cursor cursor_ = Cursor::Arrow;
};

}  // namespace

// QApplication keeps the reference to argc and the argv pointer, so both must outlive the returned
// backend.
std::unique_ptr<Backend> make_qt_backend(int& argc, char** argv) { return std::make_unique<QtBackend>(argc, argv); }

}  // namespace qvk::ui
