// SPDX-License-Identifier: BSD-2-Clause
// The dialogs rendered offscreen in each font a system may give them: DejaVu Sans (Debian's
// minimal font, where Arial's metric twins are missing), Liberation Sans, and both at a larger
// size. Every text fits its control, no two controls overlap and all lie inside the dialog.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <string>
#include <vector>

#include "app/resources.h"
#include "app/texts.h"
#include "modal_driver.h"
#include "ui/ui.h"

namespace qvk {
namespace {

using test::ModalDriver;

struct FontCase {
  const char* name;
  const char16_t* face;
  int points;
};
void PrintTo(const FontCase& c, std::ostream* os) { *os << c.name; }

// What one control showed, and whether its text had the room to show whole.
struct Seen {
  std::string what;  // its class and text
  QRect geometry;
  QRect converted;  // its template rectangle in the dialog's base units
  bool text_fits = false;
};

// Qt's own measure of the text in the room its style gives it.
bool text_fits(QWidget* w) {
  if (auto* label = qobject_cast<QLabel*>(w)) {
    int flags = static_cast<int>(label->alignment()) | Qt::TextWordWrap |
                (label->buddy() != nullptr ? Qt::TextShowMnemonic : 0);
    QRect room = label->contentsRect();
    return room.contains(label->fontMetrics().boundingRect(room, flags, label->text()));
  }
  if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    auto* push = qobject_cast<QPushButton*>(button);
    if (push != nullptr && push->isDefault()) option.features |= QStyleOptionButton::DefaultButton;
    if (push != nullptr && push->autoDefault()) option.features |= QStyleOptionButton::AutoDefaultButton;
    QRect room = button->style()->subElementRect(
        push != nullptr ? QStyle::SE_PushButtonContents : QStyle::SE_RadioButtonContents, &option, button);
    QSize text = button->fontMetrics().size(Qt::TextShowMnemonic, button->text());
    return text.width() <= room.width() && text.height() <= room.height();
  }
  if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->height() >= edit->minimumSizeHint().height();
  return true;
}

std::string what(QWidget* w) {
  QString text;
  if (auto* label = qobject_cast<QLabel*>(w)) text = label->text();
  if (auto* button = qobject_cast<QAbstractButton*>(w)) text = button->text();
  return std::string(w->metaObject()->className()) + " \"" + text.toStdString() + "\"";
}

struct Rendered {
  QString family;  // the face the dialog got
  QRect dialog;
  std::vector<Seen> controls;
};

// Opens the template in the font with the procedure's texts set at its start, and records it.
Rendered render(const ui::DialogTemplate& original, const FontCase& font, const char16_t* prompt) {
  ui::DialogTemplate t = original;
  t.font_face = font.face;
  t.font_points = font.points;
  static const char16_t* prompt_text;
  static ui::WindowHandle opened;
  prompt_text = prompt;
  auto proc = [](ui::WindowHandle d, std::uint32_t m, std::uintptr_t, std::intptr_t) -> std::intptr_t {
    if (m != ui::WM_INITDIALOG) return 0;
    opened = d;
    if (prompt_text != nullptr) ui::backend().set_item_text(d, IDC_PROMPT_TEXT, prompt_text);
    else ui::backend().set_item_text(d, IDC_IDENTITY, u"/home/user/.quorvane/identity");
    return 1;
  };
  Rendered r;
  ModalDriver drive({[&](QWidget* w) {
    r.family = QFontInfo(w->font()).family();
    r.dialog = QRect(QPoint(0, 0), w->size());
    // The dialog base units of the font, as the platform of the templates takes them.
    QFontMetrics fm(w->font());
    const int base_x = (fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 + 1) / 2;
    const int base_y = fm.height();
    for (std::size_t i = 0; i < t.controls.size(); ++i) {
      const ui::ControlTemplate& c = t.controls[i];
      auto* control = w->findChild<QWidget*>(c.id != ui::ID_NONE ? QStringLiteral("item%1").arg(c.id)
                                                                 : QStringLiteral("control%1").arg(i));
      if (control == nullptr) continue;
      QRect converted((c.x * base_x + 2) / 4, (c.y * base_y + 4) / 8, (c.cx * base_x + 2) / 4, (c.cy * base_y + 4) / 8);
      r.controls.push_back({what(control), control->geometry(), converted, text_fits(control)});
    }
    ui::backend().end_dialog(opened, 0);
  }});
  ui::backend().dialog_box(t, nullptr, +proc);
  EXPECT_FALSE(drive.forced());
  return r;
}

class FitTest : public ::testing::TestWithParam<FontCase> {};

TEST_P(FitTest, EveryTextFitsItsControlInTheDialog) {
  const FontCase& font = GetParam();
  struct Dialog {
    const char* name;
    const ui::DialogTemplate& (*get)();
    const char16_t* prompt;  // null: the main dialog
  } dialogs[] = {
      {"main", main_dialog_template, nullptr},
      {"generate's passphrase", prompt_dialog_template, texts::generate_passphrase},
      {"the new passphrase", prompt_dialog_template, texts::new_passphrase},
      {"the same again", prompt_dialog_template, texts::same_passphrase_again},
      {"the old passphrase", prompt_dialog_template, texts::old_passphrase},
      {"the new comment", prompt_dialog_template, texts::new_comment},
  };
  for (const Dialog& d : dialogs) {
    SCOPED_TRACE(d.name);
    Rendered r = render(d.get(), font, d.prompt);
    if (r.family != QString::fromUtf16(font.face))
      GTEST_SKIP() << QString::fromUtf16(font.face).toStdString() << " is not installed (tools/bootstrap installs "
                   << "fonts-dejavu-core and fonts-liberation2); the dialog got " << r.family.toStdString();
    ASSERT_EQ(r.controls.size(), d.get().controls.size());
    for (std::size_t i = 0; i < r.controls.size(); ++i) {
      const Seen& c = r.controls[i];
      SCOPED_TRACE(c.what);
      EXPECT_TRUE(c.text_fits) << "clipped at " << c.geometry.width() << "x" << c.geometry.height();
      EXPECT_TRUE(r.dialog.contains(c.geometry)) << "outside the dialog";
      // No more than the template's own rounding makes them (radio buttons 10 units high, 10 apart).
      for (std::size_t j = i + 1; j < r.controls.size(); ++j)
        EXPECT_TRUE(!c.geometry.intersects(r.controls[j].geometry) ||
                    c.converted.intersects(r.controls[j].converted))
            << "over " << r.controls[j].what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fonts, FitTest,
                         ::testing::Values(FontCase{"DejaVuSans9", u"DejaVu Sans", 9},
                                           FontCase{"LiberationSans9", u"Liberation Sans", 9},
                                           FontCase{"DejaVuSans14", u"DejaVu Sans", 14},
                                           FontCase{"LiberationSans16", u"Liberation Sans", 16}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvk
