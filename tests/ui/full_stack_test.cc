// SPDX-License-Identifier: BSD-2-Clause
// The whole tool on the Qt backend (offscreen): Generate new key typed into the real
// widgets, then Show fingerprint on the public key file it wrote.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <string>
#include <vector>

#include "app/dialogs.h"
#include "app/entry.h"
#include "app/resources.h"
#include "keylib/authfile.h"
#include "modal_driver.h"
#include "platform/xmalloc.h"
#include "settings/settings.h"
#include "support/control_characters.h"

namespace qvk {
namespace {

using test::ModalDriver;
using test::type;

template <class T>
T* item(QWidget* dialog, int id) {
  return dialog->findChild<T*>(QStringLiteral("item%1").arg(id));
}

// Clicks from the event loop, so that the step returns before the command's own windows open.
void click_later(QAbstractButton* button) {
  if (button) QTimer::singleShot(0, button, [button] { button->click(); });
}

struct Seen {
  std::vector<QString> boxes;
  std::vector<QString> masks;  // what each prompt field displayed
};

ModalDriver::Step answer_box(Seen& seen) {
  return [&seen](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    seen.boxes.push_back(box ? box->text() : QStringLiteral("<not a box: %1>").arg(w->metaObject()->className()));
    if (box) click_later(box->button(QMessageBox::Ok));
    else w->close();
  };
}

ModalDriver::Step type_into_prompt(Seen& seen, QString text) {
  return [&seen, text](QWidget* w) {
    QLineEdit* field = item<QLineEdit>(w, IDC_PROMPT_INPUT);
    if (field == nullptr) return w->close(), void();
    field->setFocus();
    type(field, text);
    seen.masks.push_back(field->displayText());
    QTest::keyClick(field, Qt::Key_Return);
  };
}

// Pastes text into the prompt and presses Enter; the prompt stays open when it is refused.
ModalDriver::Step paste_into_prompt(QString text) {
  return [text](QWidget* w) {
    QLineEdit* field = item<QLineEdit>(w, IDC_PROMPT_INPUT);
    if (field == nullptr) return w->close(), void();
    field->setText(text);
    QTest::keyClick(field, Qt::Key_Return);
  };
}

// The refusal's box, owned by the prompt whose field holds what was refused.
ModalDriver::Step answer_box_over_prompt(Seen& seen) {
  return [&seen](QWidget* w) {
    QWidget* owner = w->parentWidget();
    QLineEdit* field = owner ? item<QLineEdit>(owner, IDC_PROMPT_INPUT) : nullptr;
    seen.masks.push_back(field ? field->text() : QStringLiteral("<not over the prompt>"));
    answer_box(seen)(w);
  };
}

ModalDriver::Step run_from_main(int radio, QString path) {
  return [radio, path](QWidget* w) {
    auto* button = item<QRadioButton>(w, radio);
    if (button) QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
    if (auto* field = item<QLineEdit>(w, IDC_IDENTITY)) field->setText(path);
    click_later(item<QPushButton>(w, 1));
  };
}

// Each kind of control character, put into the real prompt's field, is refused there with
// the prompt still open on the text; a clean text then goes through.
TEST(FullStack, CommentWithControlCharactersIsRefusedInTheRealPrompt) {
  Seen seen;
  std::vector<ModalDriver::Step> steps;
  std::vector<QString> typed;
  for (const test::CharacterCase& c : test::control_characters) {
    typed.push_back("me" + QString::fromStdU16String(test::utf16(c.code)) + "you");
    steps.push_back(paste_into_prompt(typed.back()));
    steps.push_back(answer_box_over_prompt(seen));
  }
  steps.push_back(paste_into_prompt("me you"));
  ModalDriver driver(std::move(steps));
  char out[1024] = "untouched";
  EXPECT_EQ(ask_text(u"QV-keygen: Changing comment", u"New comment:", out), 1);

  EXPECT_FALSE(driver.forced());
  EXPECT_STREQ(out, "me you");
  EXPECT_EQ(seen.masks, typed);
  EXPECT_EQ(seen.boxes, std::vector<QString>(typed.size(), "The text holds control characters."));
}

TEST(FullStack, GenerateThenShowFingerprintOfThePublicKeyFile) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  settings_set_program_path((dir.path() + "/qv-keygen").toStdString());
  settings_set_config_home((dir.path() + "/config").toStdString());
  QString id = dir.path() + "/identity";

  Seen seen;
  ModalDriver driver({
      run_from_main(IDC_GENERATE, id),
      answer_box(seen),  // this may take a long time
      type_into_prompt(seen, "pass word"),
      type_into_prompt(seen, "pass word"),
      paste_into_prompt(QString(400, QChar(0x20AC))),  // 1200 bytes as UTF-8
      answer_box(seen),                                 // the text is too long
      [&seen](QWidget* w) {  // the prompt is still open with the text: replace it
        if (auto* field = item<QLineEdit>(w, IDC_PROMPT_INPUT)) field->clear();
        type_into_prompt(seen, "full stack")(w);
      },
      answer_box(seen),  // identification saved
      answer_box(seen),  // public key saved, with the fingerprint
      run_from_main(IDC_SHOW_FINGERPRINT, id + ".pub"),
      answer_box(seen),  // size, fingerprint, comment
      [](QWidget* w) { click_later(item<QPushButton>(w, 2)); },
  });
  EXPECT_EQ(run_keygen(), 0);
  settings_set_program_path(std::nullopt);
  settings_set_config_home(std::nullopt);

  EXPECT_FALSE(driver.forced());
  ASSERT_EQ(seen.boxes.size(), 5u);
  EXPECT_EQ(seen.boxes[0], "This may take a long time.\nIt depends on your device.");
  EXPECT_EQ(seen.boxes[1], "The text is too long.");
  EXPECT_EQ(seen.boxes[2], "Your identification has been saved in " + id + ".");
  EXPECT_EQ(seen.masks, (std::vector<QString>{"*********", "*********", "full stack"}));

  QStringList saved = seen.boxes[3].split('\n');
  ASSERT_EQ(saved.size(), 3);
  EXPECT_EQ(saved[0], "Your public key has been saved in " + id + ".pub.");
  QStringList fields = saved[2].split(' ');
  ASSERT_GE(fields.size(), 2);
  EXPECT_EQ(fields[0], "1024");
  EXPECT_EQ(fields[1].size(), 47);
  EXPECT_EQ(seen.boxes[4], "1024\n" + fields[1] + "\nfull stack");

  RsaKey key;
  char* comment = nullptr;
  EXPECT_EQ(identity_load_private(id.toUtf8().constData(), "pass word", key, &comment), 1);
  if (comment) xfree(comment);
}

}  // namespace
}  // namespace qvk
