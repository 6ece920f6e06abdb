// SPDX-License-Identifier: BSD-2-Clause
// The Qt backend under the offscreen platform. Modal windows are driven by ModalDriver;
// every step records what it sees and closes its window, and the asserts come after.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/resources.h"
#include "modal_driver.h"
#include "ui/ui.h"

// Readable values in failure messages.
inline void PrintTo(const QRect& r, std::ostream* os) {
  *os << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
}
// The PrintTo overloads for Qt types stand at global scope because GoogleTest finds them by
// argument-dependent lookup, and Qt's types live in the global namespace.
inline void PrintTo(const QSize& s, std::ostream* os) { *os << s.width() << "x" << s.height(); }
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace qvk {
namespace {

using test::ModalDriver;
using test::type;
using ui::ControlKind;
using ui::ControlTemplate;
using ui::DialogTemplate;
using ui::WindowHandle;

// Test cases print as their names.
template <class T>
  requires requires(const T& t) { t.name; }
// The constraint limits this overload to types with a name member. It sits in the same namespace
// as the case structs so that GoogleTest's lookup finds it; without it a failing case would print
// as raw bytes.
void PrintTo(const T& c, std::ostream* os) {
  *os << c.name;
}

using Handler = std::function<std::intptr_t(WindowHandle, std::uint32_t, std::uintptr_t, std::intptr_t)>;
// Holds the closure of the running test, since test_proc is a plain function and can capture
// nothing. The closures refer to locals of the test, so the slot has to be emptied before those go
// out of scope.
Handler handler;

// With no handler set it answers 0, the same as for a message that nobody handled.
std::intptr_t test_proc(WindowHandle d, std::uint32_t m, std::uintptr_t w, std::intptr_t l) {
  return handler ? handler(d, m, w, l) : 0;
}

// Reads up to the terminating null, so the argument must be a terminated string.
QString qs(const char16_t* s) { return QString::fromUtf16(s); }

// Depends on the backend naming each widget after its control id: id 12 is looked up as "item12".
// The result is null when there is no such child or when it is not a T, so asking for the wrong
// widget class looks the same as an absent item.
template <class T>
T* item(QWidget* dialog, int id) {
  return dialog->findChild<T*>(QStringLiteral("item%1").arg(id));
}

// The id sits in the low 16 bits of wparam, as in Win32, and the mask drops whatever the high bits
// carry: 0x00010002 gives 2.
int command_id(std::uintptr_t wparam) { return static_cast<int>(wparam & 0xFFFF); }

// A procedure that keeps its dialog handle, lists the commands it gets and ends the
// dialog with IDOK or IDCANCEL as their id.
struct Recorder {
  // Null until WM_INITDIALOG arrives. Driver steps may rely on it, because they run on a visible
  // window, after the init message.
  WindowHandle dialog = nullptr;
  std::vector<int> commands;
  // Called from WM_INITDIALOG once dialog is set, so it can prepare the controls before the window
  // appears.
  std::function<void(WindowHandle)> on_init;
  // When false, IDCANCEL is still listed but the dialog stays open. IDOK ends it either way.
  bool end_on_cancel = true;

  Recorder() {
    // The closure keeps a pointer to this object, so the Recorder has to stay where it is and
    // outlive the dialog_box call. Creating one replaces any handler set before.
    handler = [this](WindowHandle d, std::uint32_t m, std::uintptr_t w, std::intptr_t) -> std::intptr_t {
      if (m == ui::WM_INITDIALOG) {
        dialog = d;
        if (on_init) on_init(d);
        // By Win32 convention a nonzero answer to the init message leaves the initial focus to the
        // dialog, which then gives it to the first tab stop. RenderTest checks that choice.
        return 1;
      }
      if (m != ui::WM_COMMAND) return 0;
      int id = command_id(w);
      // Listed before the dialog is ended, so the command that closes it appears in the list too.
      commands.push_back(id);
      if (id == ui::IDOK || (id == ui::IDCANCEL && end_on_cancel)) ui::backend().end_dialog(d, id);
      return 1;
    };
  }
  // Empties the slot, because the closure in it points to this object.
  ~Recorder() { handler = nullptr; }
};

// Takes the backend that main installed before running the tests. The steps call ui::backend()
// themselves and reach the same object.
class QtBackendTest : public ::testing::Test {
 protected:
  ui::Backend& b = ui::backend();
};

// --- Rendering ---------------------------------------------------------------------

struct Seen {
  QRect geometry;
  QString class_name;
  QString text;
  // The text as read through the backend's get_item_text, to be compared with what the widget
  // itself holds. Stays empty for a control without an id.
  std::u16string seam_text;
  bool is_default = false;
  bool tab_focus = false;
};

// A copy of what the dialog looked like, filled inside the modal step so that the asserts need no
// widget after dialog_box has returned.
struct Rendered {
  QSize size;
  QString title;
  Qt::WindowFlags flags;
  QFont font;
  std::vector<Seen> controls;
  std::vector<int> focus_chain;  // template indexes, in focus-chain order
  std::vector<std::pair<int, int>> buddies;  // label index, index of its buddy
  // Stays -1 when the focus is on none of the template's controls.
  int focused_index = -1;
};

// Both push button kinds map to the same Qt class; what sets them apart is tested through
// is_default.
const char* class_of(ControlKind k) {
  switch (k) {
    case ControlKind::DefPushButton:
    case ControlKind::PushButton: return "QPushButton";
    case ControlKind::AutoRadioButton: return "QRadioButton";
    case ControlKind::StaticText: return "QLabel";
    case ControlKind::Edit: return "QLineEdit";
  }
  // Reached only for a value outside the enumeration. The switch has no default label, so a
  // compiler can warn when a new kind is not handled.
  return "";
}

// QAbstractButton covers push buttons and radio buttons alike. The text comes back raw, with the
// '&' of a mnemonic still in it, just as the templates spell it.
QString text_of(QWidget* w) {
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
  return {};
}

struct TemplateCase {
  const char* name;
  const DialogTemplate& (*get)();
  int first_tab_stop;  // template index of the control that has the focus when it opens
  // Expected pairs in the form of Rendered::buddies: {6, 7} says that the label at template index
  // 6 has the control at index 7 as its buddy.
  std::vector<std::pair<int, int>> buddies;
};

class RenderTest : public QtBackendTest, public ::testing::WithParamInterface<TemplateCase> {};

// The step only gathers facts into r and ends the dialog. The expected pixels are then worked out
// here from the font the dialog really had, so the test does not depend on one set of font
// metrics.
TEST_P(RenderTest, ControlsSitAtTheirConvertedPositionsWithTheirTexts) {
  const DialogTemplate& t = GetParam().get();
  Recorder proc;
  Rendered r;
  ModalDriver drive({[&](QWidget* w) {
    r.size = w->size();
    r.title = w->windowTitle();
    r.flags = w->windowFlags();
    r.font = w->font();
    std::vector<QWidget*> widgets;
    for (std::size_t i = 0; i < t.controls.size(); ++i) {
      const ControlTemplate& c = t.controls[i];
      // A control with ID_NONE has no id to search by, so it is looked up by its text instead.
      QWidget* cw = c.id != ui::ID_NONE ? item<QWidget>(w, c.id) : nullptr;
      if (cw == nullptr) {  // the label: the one QLabel with this text
        for (auto* l : w->findChildren<QLabel*>())
          if (l->text() == qs(c.text)) cw = l;
      }
      // Pushed even when null, so that an index into widgets stays equal to the index in the
      // template. The buddy and focus results below are expressed in those indexes.
      widgets.push_back(cw);
      Seen s;
      if (cw) {
        s.geometry = cw->geometry();
        s.class_name = cw->metaObject()->className();
        s.text = text_of(cw);
        auto* pb = qobject_cast<QPushButton*>(cw);
        s.is_default = pb && pb->isDefault();
        // Tests the bit rather than the whole policy, because strong and wheel focus include tab
        // focus as well.
        s.tab_focus = (cw->focusPolicy() & Qt::TabFocus) != 0;
        if (c.id != ui::ID_NONE) {
          // Room for 63 units and the terminator. A longer template text would be cut and fail the
          // comparison with the template.
          char16_t buf[64];
          ui::backend().get_item_text(proc.dialog, c.id, buf, 64);
          s.seam_text = buf;
        }
        // Asks the window for its own focus child, which does not depend on the window being the
        // active one.
        if (cw == w->focusWidget()) r.focused_index = static_cast<int>(i);
      }
      r.controls.push_back(s);
    }
    // A second pass, because a label may come before its buddy in the template and widgets has to
    // be complete to find the buddy's index.
    for (std::size_t i = 0; i < widgets.size(); ++i) {
      auto* l = qobject_cast<QLabel*>(widgets[i]);
      if (l == nullptr || l->buddy() == nullptr) continue;
      auto it = std::find(widgets.begin(), widgets.end(), l->buddy());
      // A buddy outside the template is entered as -1, which makes the comparison fail instead of
      // dropping the pair.
      r.buddies.emplace_back(static_cast<int>(i), it != widgets.end() ? static_cast<int>(it - widgets.begin()) : -1);
    }
    // The focus chain is a ring, so the walk stops when it is back at the dialog. Widgets that are
    // not template controls are passed over.
    for (QWidget* f = w->nextInFocusChain(); f && f != w; f = f->nextInFocusChain()) {
      auto it = std::find(widgets.begin(), widgets.end(), f);
      if (it != widgets.end()) r.focus_chain.push_back(static_cast<int>(it - widgets.begin()));
    }
    // The 7 has to come back as the result of dialog_box, which shows that the end code is handed
    // through unchanged.
    ui::backend().end_dialog(proc.dialog, 7);
  }});

  // Blocks in its own event loop until end_dialog; the driver's timer fires inside that loop and
  // runs the step.
  std::intptr_t result = b.dialog_box(t, nullptr, test_proc);

  ASSERT_FALSE(drive.forced());
  // Without this a dialog that never showed would leave r at its defaults and give a string of
  // misleading failures.
  ASSERT_EQ(drive.ran(), 1u);
  EXPECT_EQ(result, 7);
  EXPECT_EQ(r.title, qs(t.caption));
  EXPECT_EQ(r.font.pointSize(), t.font_points);
  // "Arial", or a face with its metrics.
  QString family = QFontInfo(r.font).family();
  EXPECT_TRUE(family == "Arial" || family == "Liberation Sans" || family == "Arimo") << family.toStdString();

  // Dialog base units of the font, and the conversion from dialog units.
  QFontMetrics fm(r.font);
  // Average width of the 52 letters, rounded to nearest: dividing by 26 gives twice the average,
  // and adding 1 before halving rounds it. A width of 364 gives 14, then 15 / 2 = 7; a width of
  // 390 gives 15, then 16 / 2 = 8.
  const int base_x = (fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 + 1) / 2;
  const int base_y = fm.height();
  // A horizontal dialog unit is a quarter of base_x and a vertical one an eighth of base_y; adding
  // half the divisor rounds to nearest. With base_x 7, 50 units give (350 + 2) / 4 = 88 pixels;
  // with base_y 15, 14 units give (210 + 4) / 8 = 26.
  auto px = [&](int du) { return (du * base_x + 2) / 4; };
  auto py = [&](int du) { return (du * base_y + 4) / 8; };
  EXPECT_EQ(r.size, QSize(px(t.cx), py(t.cy)));

  ASSERT_EQ(r.controls.size(), t.controls.size());
  for (std::size_t i = 0; i < t.controls.size(); ++i) {
    const ControlTemplate& c = t.controls[i];
    const Seen& s = r.controls[i];
    SCOPED_TRACE(QString::fromUtf16(c.text).toStdString());
    // Position and size are converted separately, not as the difference of two converted edges.
    // With base_x 7, x 3 and cx 3 give 5 and 5, so the right edge is at 10, while converting 6 at
    // once would give 11.
    EXPECT_EQ(s.geometry, QRect(px(c.x), py(c.y), px(c.cx), py(c.cy)));
    EXPECT_EQ(s.class_name, class_of(c.kind));
    EXPECT_EQ(s.text, qs(c.text));
    if (c.id != ui::ID_NONE) {
      EXPECT_EQ(s.seam_text, std::u16string(c.text));
    }
    // Compared for every control, so a second default button fails as surely as an absent one.
    EXPECT_EQ(s.is_default, c.kind == ControlKind::DefPushButton);
    EXPECT_EQ(s.tab_focus, (c.style & ui::STYLE_TABSTOP) != 0);
  }
  // The expected chain is simply 0, 1, 2 and so on. Labels and controls without a tab stop belong
  // to it too, since Qt's focus chain holds widgets whatever their focus policy.
  std::vector<int> template_order;
  for (std::size_t i = 0; i < t.controls.size(); ++i) template_order.push_back(static_cast<int>(i));
  EXPECT_EQ(r.focus_chain, template_order);
  EXPECT_EQ(r.focused_index, GetParam().first_tab_stop);
  EXPECT_EQ(r.buddies, GetParam().buddies);

  // One template flag governs both the close button and the system menu.
  EXPECT_EQ(r.flags.testFlag(Qt::WindowCloseButtonHint), t.system_menu);
  EXPECT_EQ(r.flags.testFlag(Qt::WindowSystemMenuHint), t.system_menu);
  EXPECT_FALSE(r.flags.testFlag(Qt::WindowContextHelpButtonHint));
}

// The names become part of the test names, so GoogleTest requires them to be unique and made of
// letters, digits and underscores. This holds for the other suites below as well.
INSTANTIATE_TEST_SUITE_P(Templates, RenderTest,
                         ::testing::Values(TemplateCase{"main", &main_dialog_template, 0, {{6, 7}}},
                                           TemplateCase{"prompt", &prompt_dialog_template, 1, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Keyboard and commands -----------------------------------------------------------

enum class Key { Enter, Escape, AltX, CloseButton };

struct KeyCase {
  const char* name;
  const DialogTemplate& (*get)();
  int focus_id;  // the control that has the focus when the key comes
  Key key;
  // Serves as the expected return value of dialog_box and also as the id of the one command the
  // procedure should get.
  std::intptr_t result;
};

class KeyTest : public QtBackendTest, public ::testing::WithParamInterface<KeyCase> {};

// The key must not close the window directly: it has to reach the procedure as WM_COMMAND, and the
// Recorder then ends the dialog with that id.
TEST_P(KeyTest, EndsTheDialogThroughTheProcedure) {
  const KeyCase& k = GetParam();
  Recorder proc;
  ModalDriver drive({[&](QWidget* w) {
    QWidget* focus = item<QWidget>(w, k.focus_id);
    if (auto* radio = qobject_cast<QRadioButton*>(focus))  // on its indicator, as a user taps it
      QTest::mouseClick(radio, Qt::LeftButton, {}, QPoint(6, radio->height() / 2));
    // Set explicitly, so that the key arrives at the intended control even where the click did not
    // move the focus.
    focus->setFocus();
    switch (k.key) {
      case Key::Enter: QTest::keyClick(focus, Qt::Key_Return); break;
      case Key::Escape: QTest::keyClick(focus, Qt::Key_Escape); break;
      case Key::AltX: QTest::keyClick(focus, Qt::Key_X, Qt::AltModifier); break;
      case Key::CloseButton: w->close(); break;
    }
  }});
  std::intptr_t result = b.dialog_box(k.get(), nullptr, test_proc);
  ASSERT_FALSE(drive.forced());
  EXPECT_EQ(result, k.result);
  // Compares the whole list, so a command sent twice, or an extra one from the tapped radio
  // button, fails the test.
  EXPECT_EQ(proc.commands, std::vector<int>{static_cast<int>(k.result)});
}

// Escape, the close button and Alt+X all arrive as IDCANCEL. Enter gives IDOK even with the focus
// on a radio button.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyTest,
    ::testing::Values(KeyCase{"EnterInPromptField", &prompt_dialog_template, IDC_PROMPT_INPUT, Key::Enter, ui::IDOK},
                      KeyCase{"EscapeInPromptField", &prompt_dialog_template, IDC_PROMPT_INPUT, Key::Escape, ui::IDCANCEL},
                      KeyCase{"EnterRightAfterTappingARadioButton", &main_dialog_template, IDC_CHANGE_COMMENT, Key::Enter,
                              ui::IDOK},
                      KeyCase{"EscapeInIdentityField", &main_dialog_template, IDC_IDENTITY, Key::Escape, ui::IDCANCEL},
                      KeyCase{"MnemonicOfExit", &main_dialog_template, IDC_IDENTITY, Key::AltX, ui::IDCANCEL},
                      KeyCase{"CloseButton", &main_dialog_template, IDC_IDENTITY, Key::CloseButton, ui::IDCANCEL}),
    [](const auto& info) { return std::string(info.param.name); });

// Closing is the procedure's decision: Escape and the close button each send IDCANCEL, and the
// window has to stay up when nothing answers them with end_dialog.
TEST_F(QtBackendTest, EscapeLeavesTheDialogOpenWhenTheProcedureDoesNotEndIt) {
  Recorder proc;
  proc.end_on_cancel = false;
  bool open_after_escape = false;
  bool open_after_close = false;
  ModalDriver drive({[&](QWidget* w) {
    auto* field = item<QLineEdit>(w, IDC_PROMPT_INPUT);
    QTest::keyClick(field, Qt::Key_Escape);
    open_after_escape = w->isVisible();
    w->close();
    open_after_close = w->isVisible();
    // The step has to end the dialog itself, and IDOK still does so with end_on_cancel off.
    item<QPushButton>(w, ui::IDOK)->click();
  }});
  std::intptr_t result = b.dialog_box(prompt_dialog_template(), nullptr, test_proc);
  ASSERT_FALSE(drive.forced());
  EXPECT_TRUE(open_after_escape);
  EXPECT_TRUE(open_after_close);
  EXPECT_EQ(result, ui::IDOK);
  EXPECT_EQ(proc.commands, (std::vector<int>{ui::IDCANCEL, ui::IDCANCEL, ui::IDOK}));
}

TEST_F(QtBackendTest, PushButtonsSendTheirIdAndMnemonicsReachTheirControls) {
  Recorder proc;
  // Starts with another radio button selected, so that Alt+P has to both set its own and clear
  // this one.
  proc.on_init = [&](WindowHandle d) { ui::backend().set_check(d, IDC_GENERATE, true); };
  QWidget* focus_after_alt_i = nullptr;
  QLineEdit* field = nullptr;
  bool passphrase_after_alt_p = false;
  // Starts at the value that fails, so the check cannot pass if the step never gets this far.
  bool generate_after_alt_p = true;
  ModalDriver drive({[&](QWidget* w) {
    field = item<QLineEdit>(w, IDC_IDENTITY);
    QWidget* ok = item<QWidget>(w, ui::IDOK);
    // Sent to the OK button, away from the field, so that the focus visibly has to move.
    QTest::keyClick(ok, Qt::Key_I, Qt::AltModifier);
    focus_after_alt_i = QApplication::focusWidget();
    QTest::keyClick(focus_after_alt_i, Qt::Key_P, Qt::AltModifier);
    // A mnemonic selects its radio button at once, with no event loop run in between.
    passphrase_after_alt_p = ui::backend().is_checked(proc.dialog, IDC_CHANGE_PASSPHRASE);
    generate_after_alt_p = ui::backend().is_checked(proc.dialog, IDC_GENERATE);
    QTest::mouseClick(item<QPushButton>(w, IDC_BROWSE), Qt::LeftButton);
    ui::backend().end_dialog(proc.dialog, 0);
  }});
  b.dialog_box(main_dialog_template(), nullptr, test_proc);
  ASSERT_FALSE(drive.forced());
  EXPECT_EQ(focus_after_alt_i, field);
  EXPECT_TRUE(passphrase_after_alt_p);
  EXPECT_FALSE(generate_after_alt_p);
  // Only the push button sent a command. Moving the focus and selecting a radio button by mnemonic
  // sent none.
  EXPECT_EQ(proc.commands, std::vector<int>{IDC_BROWSE});
}

// Enter typed right after a command's Alt+letter runs that command, not the one selected before:
// the two keys arrive with no event loop run between them, as from a quick typist, far within
// the 100 ms of Qt's animated click.
TEST_F(QtBackendTest, EnterRightAfterAMnemonicRunsTheCommandItSelected) {
  // In each row the button selected before differs from the chosen one, so an Enter that acts on
  // the old selection is noticed.
  const struct {
    const char* name;
    Qt::Key letter;
    int chosen, before;
  } cases[] = {
      {"Alt+F", Qt::Key_F, IDC_SHOW_FINGERPRINT, IDC_GENERATE},
      {"Alt+P", Qt::Key_P, IDC_CHANGE_PASSPHRASE, IDC_GENERATE},
      {"Alt+C", Qt::Key_C, IDC_CHANGE_COMMENT, IDC_SHOW_FINGERPRINT},
      {"Alt+G", Qt::Key_G, IDC_GENERATE, IDC_CHANGE_COMMENT},
  };
  // The ids of all four radio buttons are asked, so two of them checked at the same time would
  // show up as well.
  static constexpr int commands[] = {IDC_GENERATE, IDC_CHANGE_PASSPHRASE, IDC_CHANGE_COMMENT, IDC_SHOW_FINGERPRINT};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder proc;
    std::vector<int> checked_at_ok;
    // Copies the Recorder's closure before replacing it; the wrapper calls the copy. The Recorder
    // therefore has to be created first, and its destructor empties the slot at the end of each
    // round.
    auto record = handler;
    handler = [&](WindowHandle d, std::uint32_t m, std::uintptr_t w, std::intptr_t l) -> std::intptr_t {
      if (m == ui::WM_INITDIALOG) ui::backend().set_check(d, c.before, true);
      // Takes the selection at the moment the command arrives, before record ends the dialog.
      if (m == ui::WM_COMMAND && command_id(w) == ui::IDOK)
        for (int id : commands)
          if (ui::backend().is_checked(d, id)) checked_at_ok.push_back(id);
      return record(d, m, w, l);
    };
    ModalDriver drive({[&](QWidget* w) {
      QWidget* field = item<QLineEdit>(w, IDC_IDENTITY);
      field->setFocus();
      QTest::keyClick(field, c.letter, Qt::AltModifier);
      // Goes to whatever has the focus now, as a real key would, because the mnemonic may have
      // moved it away from the field.
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    }});
    std::intptr_t result = b.dialog_box(main_dialog_template(), nullptr, test_proc);
    ASSERT_FALSE(drive.forced());
    EXPECT_EQ(result, ui::IDOK);
    EXPECT_EQ(checked_at_ok, std::vector<int>{c.chosen});
    EXPECT_EQ(proc.commands, std::vector<int>{ui::IDOK});
  }
}

// --- Hidden input --------------------------------------------------------------------

struct HiddenCase {
  const char* name;
  // Zero stands for no mask: the text is then displayed as typed.
  char16_t mask;
  QString shown;
};

class HiddenInputTest : public QtBackendTest, public ::testing::WithParamInterface<HiddenCase> {};

// Compares two views of the same field: displayText is what appears on screen, while get_item_text
// has to return the real characters whatever the mask.
TEST_P(HiddenInputTest, ShowsOnlyTheMaskAndReadsBackWhatWasTyped) {
  Recorder proc;
  // The mask is set during init, before a single character has been typed.
  proc.on_init = [&](WindowHandle d) { ui::backend().set_password_char(d, IDC_PROMPT_INPUT, GetParam().mask); };
  QString shown;
  std::u16string typed;
  ModalDriver drive({[&](QWidget* w) {
    auto* field = item<QLineEdit>(w, IDC_PROMPT_INPUT);
    // Uses type from modal_driver because the text holds a non-ASCII letter.
    type(field, QStringLiteral("s3cr\u00e9t"));
    shown = field->displayText();
    char16_t buf[64];
    ui::backend().get_item_text(proc.dialog, IDC_PROMPT_INPUT, buf, 64);
    typed = buf;
    QTest::keyClick(field, Qt::Key_Return);
  }});
  std::intptr_t result = b.dialog_box(prompt_dialog_template(), nullptr, test_proc);
  ASSERT_FALSE(drive.forced());
  EXPECT_EQ(result, ui::IDOK);
  EXPECT_EQ(typed, u"s3cr\u00e9t");
  EXPECT_EQ(shown, GetParam().shown);
}

// The typed text has six characters, the accented letter counting as one, hence six asterisks.
INSTANTIATE_TEST_SUITE_P(Masks, HiddenInputTest,
                         ::testing::Values(HiddenCase{"Asterisk", u'*', QStringLiteral("******")},
                                           HiddenCase{"NoMask", 0, QStringLiteral("s3cr\u00e9t")}),
                         [](const auto& info) { return std::string(info.param.name); });

// A pasted text longer than Qt's own default limit of 32767 units stays whole, and its
// length tells the capacity that reads it whole.
TEST_F(QtBackendTest, EditFieldKeepsAndHandsOutTextOfAnyLength) {
  Recorder proc;
  const QString pasted(40000, QLatin1Char('p'));
  int length = -1, copied = -1;
  std::u16string read;
  ModalDriver drive({[&](QWidget* w) {
    item<QLineEdit>(w, IDC_PROMPT_INPUT)->setText(pasted);
    length = ui::backend().get_item_text_length(proc.dialog, IDC_PROMPT_INPUT);
    // One unit more than the length, for the terminator, and filled with '#' so that a terminator
    // that was not written would show in the text read back.
    std::u16string buf(static_cast<std::size_t>(length) + 1, u'#');
    // The capacity counts the terminator and the return value does not: 40001 units of room give
    // 40000 copied.
    copied = ui::backend().get_item_text(proc.dialog, IDC_PROMPT_INPUT, buf.data(), length + 1);
    read = buf.c_str();
    ui::backend().end_dialog(proc.dialog, 0);
  }});
  b.dialog_box(prompt_dialog_template(), nullptr, test_proc);
  ASSERT_FALSE(drive.forced());
  EXPECT_EQ(length, 40000);
  EXPECT_EQ(copied, 40000);
  EXPECT_EQ(read, std::u16string(40000, u'p'));
}

// --- Radio buttons ---------------------------------------------------------------------

constexpr ControlTemplate two_groups_controls[] = {
    {10, ControlKind::AutoRadioButton, u"A1", 5, 5, 60, 10, ui::STYLE_GROUP | ui::STYLE_TABSTOP},
    {11, ControlKind::AutoRadioButton, u"A2", 5, 15, 60, 10, 0},
    {12, ControlKind::AutoRadioButton, u"A3", 5, 25, 60, 10, 0},
    {ui::ID_NONE, ControlKind::StaticText, u"between", 5, 35, 60, 8, ui::STYLE_GROUP},
    {20, ControlKind::AutoRadioButton, u"B1", 5, 45, 60, 10, ui::STYLE_GROUP | ui::STYLE_TABSTOP},
    {21, ControlKind::AutoRadioButton, u"B2", 5, 55, 60, 10, 0},
    {ui::IDOK, ControlKind::DefPushButton, u"OK", 5, 70, 50, 14, ui::STYLE_TABSTOP},
};
// The group style on A1, on the label and on B1 starts a new run each time, so ids 10 to 12 form
// one set and 20 and 21 another. OK has no group style and merely follows the B buttons.
constexpr DialogTemplate two_groups{900, u"groups", 80, 90, u"Arial", 9, true, two_groups_controls};

TEST_F(QtBackendTest, RadioButtonsAreExclusiveWithinTheirGroupOnly) {
  static constexpr int ids[] = {10, 11, 12, 20, 21};
  // Lists the checked ids in the order of ids, so the results compare directly with sorted lists.
  auto checks = [](WindowHandle d) {
    std::vector<int> on;
    for (int id : ids)
      if (ui::backend().is_checked(d, id)) on.push_back(id);
    return on;
  };
  Recorder proc;
  // Checks one button in each group. If the backend put all five in one group, the second call
  // would clear the first.
  proc.on_init = [&](WindowHandle d) {
    ui::backend().set_check(d, 10, true);
    ui::backend().set_check(d, 20, true);
  };
  std::vector<int> at_open, after_click, after_second_click, after_clear;
  ModalDriver drive({[&](QWidget* w) {
    at_open = checks(proc.dialog);
    auto* a3 = item<QRadioButton>(w, 12);
    QTest::mouseClick(a3, Qt::LeftButton, {}, QPoint(6, a3->height() / 2));
    after_click = checks(proc.dialog);
    auto* b2 = item<QRadioButton>(w, 21);
    QTest::mouseClick(b2, Qt::LeftButton, {}, QPoint(6, b2->height() / 2));
    after_second_click = checks(proc.dialog);
    // Clearing the checked button from code has to leave the group with none selected. Qt by
    // itself refuses to uncheck the current button of an exclusive group, so this does not come
    // for free.
    ui::backend().set_check(proc.dialog, 12, false);
    after_clear = checks(proc.dialog);
    ui::backend().end_dialog(proc.dialog, 0);
  }});
  b.dialog_box(two_groups, nullptr, test_proc);
  ASSERT_FALSE(drive.forced());
  EXPECT_EQ(at_open, (std::vector<int>{10, 20}));
  EXPECT_EQ(after_click, (std::vector<int>{12, 20}));
  EXPECT_EQ(after_second_click, (std::vector<int>{12, 21}));
  EXPECT_EQ(after_clear, (std::vector<int>{21}));
  EXPECT_TRUE(proc.commands.empty());  // automatic: no command for the procedure
}

// --- Item texts, caption, icon -----------------------------------------------------------

TEST_F(QtBackendTest, ItemTextsCaptionAndIcon) {
  struct Read {
    int id, capacity;
    std::u16string text;
    int copied;
  };
  // The same label is read with ample room, with room for four units and with room for the
  // terminator alone. The row for the unknown id starts with "x" and -1, so its expected empty
  // text and 0 have to come from the call.
  std::vector<Read> reads = {
      {IDC_PROMPT_TEXT, 1024, u"", 0}, {IDC_PROMPT_TEXT, 5, u"", 0}, {IDC_PROMPT_TEXT, 1, u"", 0},
      {IDC_PROMPT_INPUT, 1024, u"", 0}, {ui::IDCANCEL, 1024, u"", 0}, {4242, 1024, u"x", -1},
  };
  QString caption, label, field, button;
  bool icon_16 = false, icon_32 = false;
  Recorder proc;
  proc.on_init = [&](WindowHandle d) {
    ui::Backend& be = ui::backend();
    be.set_caption(d, u"QV-keygen: Changing comment");
    be.set_item_text(d, IDC_PROMPT_TEXT, u"New passphrase\n(empty for no passphrase):");
    // Holds tags and a lone '&' to show that the field takes text literally, without markup or
    // mnemonics.
    be.set_item_text(d, IDC_PROMPT_INPUT, u"a <b>comment</b> & more");
    be.set_item_text(d, ui::IDCANCEL, u"&Stop");
    be.set_small_icon(d, IDI_KEYGEN);
    for (Read& r : reads) {
      char16_t buf[1024];
      // No zero is left in the buffer, so the text ends in the right place only if the backend
      // writes the terminator.
      std::fill(std::begin(buf), std::end(buf), u'#');
      r.copied = be.get_item_text(d, r.id, buf, r.capacity);
      r.text = buf;
    }
  };
  ModalDriver drive({[&](QWidget* w) {
    caption = w->windowTitle();
    label = item<QLabel>(w, IDC_PROMPT_TEXT)->text();
    field = item<QLineEdit>(w, IDC_PROMPT_INPUT)->displayText();
    button = item<QPushButton>(w, ui::IDCANCEL)->text();
    // Both sizes have to be in the icon, although the call that sets it speaks of the small one.
    QList<QSize> sizes = w->windowIcon().availableSizes();
    icon_16 = sizes.contains(QSize(16, 16));
    icon_32 = sizes.contains(QSize(32, 32));
    ui::backend().end_dialog(proc.dialog, 0);
  }});
  b.dialog_box(prompt_dialog_template(), nullptr, test_proc);
  ASSERT_FALSE(drive.forced());
  EXPECT_EQ(caption, "QV-keygen: Changing comment");
  EXPECT_EQ(label, "New passphrase\n(empty for no passphrase):");
  EXPECT_EQ(field, "a <b>comment</b> & more");
  EXPECT_EQ(button, "&Stop");
  EXPECT_TRUE(icon_16);
  EXPECT_TRUE(icon_32);
  const std::u16string prompt = u"New passphrase\n(empty for no passphrase):";
  EXPECT_EQ(reads[0].text, prompt);
  EXPECT_EQ(reads[0].copied, static_cast<int>(prompt.size()));
  EXPECT_EQ(reads[1].text, u"New ");  // capacity 5: four units and the terminator
  EXPECT_EQ(reads[1].copied, 4);
  EXPECT_EQ(reads[2].text, u"");
  EXPECT_EQ(reads[2].copied, 0);
  EXPECT_EQ(reads[3].text, u"a <b>comment</b> & more");
  // The mnemonic marker is part of the text and comes back with it.
  EXPECT_EQ(reads[4].text, u"&Stop");
  EXPECT_EQ(reads[5].text, u"");  // no such item
  EXPECT_EQ(reads[5].copied, 0);
}

// --- Messages to the procedure -------------------------------------------------------------

constexpr std::uint32_t WM_REPORT_TEST = 0x0400 + 105;
constexpr std::uint32_t WM_POSTED_TEST = 0x0400 + 102;

TEST_F(QtBackendTest, SendIsSynchronousAndPostArrivesFromTheEventLoop) {
  WindowHandle dialog = nullptr;
  std::vector<std::uint32_t> seen;
  std::intptr_t sent_answer = 0;
  // Starts as true, the failing value, so that the step has to prove otherwise.
  bool posted_seen_at_once = true;
  // Installed directly, without a Recorder, so this test has to empty the slot itself at the end.
  handler = [&](WindowHandle d, std::uint32_t m, std::uintptr_t w, std::intptr_t l) -> std::intptr_t {
    if (m == ui::WM_INITDIALOG) dialog = d;
    if (m == WM_REPORT_TEST || m == WM_POSTED_TEST) seen.push_back(m);
    if (m == WM_REPORT_TEST) return static_cast<std::intptr_t>(w) + l;
    // The step never ends the dialog, so only the delivery of the posted message does. If it got
    // lost, the driver would have to force the window shut and the test would fail.
    if (m == WM_POSTED_TEST) ui::backend().end_dialog(d, 5);
    return 0;
  };
  ModalDriver drive({[&](QWidget*) {
    // The procedure adds the two parameters, so 42 can only come from its own return value passed
    // back through the send.
    sent_answer = ui::backend().send_message(dialog, WM_REPORT_TEST, 40, 2);
    ui::backend().post_message(dialog, WM_POSTED_TEST, 0, 0);
    // At this point seen holds the sent message alone, a size of 1. A post that called the
    // procedure directly would make it 2.
    posted_seen_at_once = seen.size() > 1;
  }});
  std::intptr_t result = b.dialog_box(prompt_dialog_template(), nullptr, test_proc);
  ASSERT_FALSE(drive.forced());
  EXPECT_EQ(sent_answer, 42);
  EXPECT_FALSE(posted_seen_at_once);
  EXPECT_EQ(result, 5);  // ended by the posted message
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{WM_REPORT_TEST, WM_POSTED_TEST}));

  // The handle of a dialog that has ended reaches nothing.
  seen.clear();
  // A live dialog would answer 1 + 1 = 2; the 0 shows that the procedure was not called.
  EXPECT_EQ(b.send_message(dialog, WM_REPORT_TEST, 1, 1), 0);
  b.post_message(dialog, WM_POSTED_TEST, 0, 0);
  // Gives a message that was queued after all the chance to arrive before seen is checked.
  QCoreApplication::processEvents();
  EXPECT_TRUE(seen.empty());
  handler = nullptr;
}

// dialog_box has to notice that end_dialog was called during init and return its code without
// opening a window.
TEST_F(QtBackendTest, EndingInInitNeverShowsTheDialog) {
  int inits = 0;
  handler = [&](WindowHandle d, std::uint32_t m, std::uintptr_t, std::intptr_t) -> std::intptr_t {
    if (m == ui::WM_INITDIALOG) {
      ++inits;
      ui::backend().end_dialog(d, 3);
    }
    return 1;
  };
  // Needed only if the dialog does appear: it closes the window, and ran() then reports the step.
  ModalDriver drive({[&](QWidget* w) { w->close(); }});
  std::intptr_t result = b.dialog_box(main_dialog_template(), nullptr, test_proc);
  handler = nullptr;
  EXPECT_EQ(result, 3);
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(drive.ran(), 0u);
}

// --- Message boxes ---------------------------------------------------------------------------

enum class Answer { Ok, Yes, No, Enter, Escape };

struct BoxCase {
  const char* name;
  std::uint32_t style;
  QMessageBox::Icon icon;
  QMessageBox::StandardButtons buttons;
  // How the box is dismissed, while result is the id message_box should return for it. The two
  // differ for keys: Escape on a box with only OK gives IDOK.
  Answer answer;
  int result;
};

struct SeenBox {
  QString title, text;
  Qt::TextFormat format = Qt::AutoText;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  QWidget* parent = nullptr;
};

// A case may only name a button that its style puts in the box, because button() gives null for
// one that is not there. The two keys go to the box itself, which picks the default or the escape
// button.
void answer(QMessageBox* box, Answer a) {
  switch (a) {
    case Answer::Ok: box->button(QMessageBox::Ok)->click(); break;
    case Answer::Yes: box->button(QMessageBox::Yes)->click(); break;
    case Answer::No: box->button(QMessageBox::No)->click(); break;
    case Answer::Enter: QTest::keyClick(box, Qt::Key_Return); break;
    case Answer::Escape: QTest::keyClick(box, Qt::Key_Escape); break;
  }
  if (box->isVisible()) box->done(-1);  // never leave it up
}

class MessageBoxTest : public QtBackendTest, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(MessageBoxTest, CarriesCaptionIconAndButtonsAndGivesTheAnswer) {
  const BoxCase& c = GetParam();
  SeenBox seen;
  const char16_t* text = u"/tmp/a <b>key</b> & more already exists.\nOverwrite?";
  ModalDriver drive({[&](QWidget* w) {
    // Any other kind of modal window is closed at once, and seen keeps its defaults, so the
    // asserts report the difference.
    auto* box = qobject_cast<QMessageBox*>(w);
    if (box == nullptr) {
      w->close();
      return;
    }
    // Copied before answering, as the answer closes the box.
    seen = {box->windowTitle(), box->text(), box->textFormat(), box->icon(), box->standardButtons(),
            box->parentWidget()};
    answer(box, c.answer);
  }});
  int result = b.message_box(nullptr, text, u"QV-keygen", c.style);
  ASSERT_FALSE(drive.forced());
  ASSERT_EQ(drive.ran(), 1u);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(seen.title, "QV-keygen");
  EXPECT_EQ(seen.text, qs(text));
  EXPECT_EQ(seen.format, Qt::PlainText);  // markup in a path or comment is shown as typed
  EXPECT_EQ(seen.icon, c.icon);
  EXPECT_EQ(seen.buttons, c.buttons);
  EXPECT_EQ(seen.parent, nullptr);
}

using B = QMessageBox;
// Boxes without MB_YESNO have a single OK button, which Enter and Escape both press. In a
// question, Enter takes Yes and Escape takes No.
INSTANTIATE_TEST_SUITE_P(
    Styles, MessageBoxTest,
    ::testing::Values(
        BoxCase{"Error", ui::MB_ICONERROR, B::Critical, B::Ok, Answer::Ok, ui::IDOK},
        BoxCase{"WarningEscape", ui::MB_ICONWARNING, B::Warning, B::Ok, Answer::Escape, ui::IDOK},
        BoxCase{"InformationEnter", ui::MB_ICONINFORMATION, B::Information, B::Ok, Answer::Enter, ui::IDOK},
        BoxCase{"NoIcon", ui::MB_OK, B::NoIcon, B::Ok, Answer::Ok, ui::IDOK},
        BoxCase{"QuestionYes", ui::MB_ICONQUESTION | ui::MB_YESNO, B::Question, B::Yes | B::No, Answer::Yes, ui::IDYES},
        BoxCase{"QuestionNo", ui::MB_ICONQUESTION | ui::MB_YESNO, B::Question, B::Yes | B::No, Answer::No, ui::IDNO},
        BoxCase{"QuestionEnterIsYes", ui::MB_ICONQUESTION | ui::MB_YESNO, B::Question, B::Yes | B::No, Answer::Enter,
                ui::IDYES},
        BoxCase{"QuestionEscapeIsNo", ui::MB_ICONQUESTION | ui::MB_YESNO, B::Question, B::Yes | B::No, Answer::Escape,
                ui::IDNO}),
    [](const auto& info) { return std::string(info.param.name); });

// Two modal windows are nested here. The first step is still waiting inside message_box when the
// driver meets the box as a new window and runs the second step on it.
TEST_F(QtBackendTest, MessageBoxBelongsToItsOwnerDialog) {
  Recorder proc;
  QWidget* dialog_widget = nullptr;
  QWidget* box_parent = nullptr;
  int answer_seen = 0;
  ModalDriver drive({[&](QWidget* w) {
                       dialog_widget = w;
                       answer_seen = ui::backend().message_box(proc.dialog, u"Canceled by user.", u"QV-keygen",
                                                               ui::MB_ICONERROR);
                       ui::backend().end_dialog(proc.dialog, 0);
                     },
                     [&](QWidget* w) {
                       box_parent = w->parentWidget();
                       // Closing a box that has only an OK button counts as OK, which answer_seen
                       // confirms.
                       w->close();
                     }});
  b.dialog_box(prompt_dialog_template(), nullptr, test_proc);
  ASSERT_FALSE(drive.forced());
  ASSERT_EQ(drive.ran(), 2u);
  EXPECT_NE(dialog_widget, nullptr);
  // Only the pointers are compared; neither widget is touched after the dialog has ended.
  EXPECT_EQ(box_parent, dialog_widget);
  EXPECT_EQ(answer_seen, ui::IDOK);
}

// --- Wait cursor ------------------------------------------------------------------------------

TEST_F(QtBackendTest, WaitCursorIsSetOnceAndRestored) {
  // Qt returns null when no override cursor is set, which is treated here as the arrow.
  auto shape = [] { return QApplication::overrideCursor() ? QApplication::overrideCursor()->shape() : Qt::ArrowCursor; };
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  // set_cursor returns the shape that was in force before the call.
  EXPECT_EQ(b.set_cursor(ui::Cursor::Wait), ui::Cursor::Arrow);
  EXPECT_EQ(shape(), Qt::WaitCursor);
  // Qt keeps override cursors on a stack. Setting Wait again must not push a second one, or a
  // single return to Arrow would leave the wait cursor up.
  EXPECT_EQ(b.set_cursor(ui::Cursor::Wait), ui::Cursor::Wait);
  EXPECT_EQ(b.set_cursor(ui::Cursor::Arrow), ui::Cursor::Wait);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);  // one restore undoes both
  // Asking for the arrow when it is already there changes nothing.
  EXPECT_EQ(b.set_cursor(ui::Cursor::Arrow), ui::Cursor::Arrow);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// --- Open-file dialog ---------------------------------------------------------------------------

struct OpenCase {
  const char* name;
  const char* typed;  // null: cancel
  // Size of the path buffer in UTF-16 units, as told to the backend, with the terminator included.
  int capacity;
  bool chosen;
};

class OpenFileTest : public QtBackendTest, public ::testing::WithParamInterface<OpenCase> {};

// Typing a new name is enough to choose it. The path is handed out only if it fits the buffer;
// otherwise the request fails as if cancelled.
TEST_P(OpenFileTest, NamesAFileThatNeedNotExist) {
  const OpenCase& c = GetParam();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // Kept in a local because the request below points into it, as it does into path.
  const std::u16string folder = dir.path().toStdU16String();
  QString title, directory;
  QStringList filters;
  bool is_file_dialog = false;
  ModalDriver drive({[&](QWidget* w) {
    auto* fd = qobject_cast<QFileDialog*>(w);
    if (fd == nullptr) {
      w->close();
      return;
    }
    is_file_dialog = true;
    title = fd->windowTitle();
    directory = fd->directory().absolutePath();
    filters = fd->nameFilters();
    // The object name that Qt's own file dialog gives its name field. If it cannot be found, the
    // step types nothing and rejects the dialog, and the cases that expect a choice fail.
    auto* name = fd->findChild<QLineEdit*>("fileNameEdit");
    if (c.typed != nullptr && name != nullptr) {
      QTest::keyClicks(name, c.typed);
      QTest::keyClick(name, Qt::Key_Return);
    }
    // Cancels when nothing was typed, and also when Return did not close the dialog, so the step
    // never leaves it open.
    if (fd->isVisible()) fd->reject();
  }});
  std::vector<char16_t> path(static_cast<std::size_t>(c.capacity) + 8, u'#');
  ui::OpenFileRequest request{nullptr, u"Open: Config File", u"All Files", u"*", folder.c_str(), path.data(),
                              c.capacity};
  // Starts as an empty string with '#' behind it. A request that fails or is cancelled has to
  // leave it empty.
  path[0] = u'\0';
  bool chosen = b.open_file(request);
  ASSERT_FALSE(drive.forced());
  EXPECT_TRUE(is_file_dialog);
  EXPECT_EQ(title, "Open: Config File");
  EXPECT_EQ(directory, dir.path());
  EXPECT_EQ(filters, QStringList{"All Files (*)"});
  EXPECT_EQ(chosen, c.chosen);
  if (chosen) {
    // The path is absolute, made of the folder, a slash and the name as typed.
    EXPECT_EQ(std::u16string(path.data()), folder + u"/" + QString::fromUtf8(c.typed).toStdU16String());
  } else {
    EXPECT_EQ(path[0], u'\0');
  }
  EXPECT_FALSE(QFileInfo::exists(dir.filePath("new-key")));  // choosing creates nothing
}

// With a capacity of 12, the terminator and "/new-key" take 9 units, which leaves 3 for the
// folder. The path of a temporary folder is longer than that, so the choice has to be refused
// rather than cut short.
INSTANTIATE_TEST_SUITE_P(Choices, OpenFileTest,
                         ::testing::Values(OpenCase{"NewName", "new-key", 260, true},
                                           OpenCase{"Cancelled", nullptr, 260, false},
                                           OpenCase{"PathLongerThanTheBuffer", "new-key", 12, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvk
