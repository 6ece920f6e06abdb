// SPDX-License-Identifier: BSD-2-Clause
#include "ui/qt/fit.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>
#include <algorithm>

namespace qvk::ui {
namespace {

constexpr int unbounded = 1 << 20;

QSize room_for_label(const QLabel* label, QSize size) {
  const QString text = label->text();
  if (text.isEmpty()) return size;
  // What surrounds the text: the frame and the label's own margin.
  QSize around = label->size() - label->contentsRect().size() + 2 * QSize(label->margin(), label->margin());
  int width = size.width() - around.width(), height = size.height() - around.height();
  // As the label draws its text: the mnemonic shown underlined where it has a buddy.
  int flags = static_cast<int>(label->alignment()) | (label->buddy() != nullptr ? Qt::TextShowMnemonic : 0);
  QFontMetrics fm = label->fontMetrics();
  QSize wrapped = fm.boundingRect(QRect(0, 0, width, unbounded), flags | Qt::TextWordWrap, text).size();
  if (wrapped.width() <= width && wrapped.height() <= height) return size;
  // Widened, where its own lines then fit its height; else taller.
  QSize lines = fm.boundingRect(QRect(0, 0, unbounded, unbounded), flags, text).size();
  if (lines.height() <= height) return {std::max(width, lines.width()) + around.width(), size.height()};
  return {std::max(width, wrapped.width()) + around.width(), std::max(height, wrapped.height()) + around.height()};
}

QSize room_for_button(const QAbstractButton* button, QSize size) {
  QStyleOptionButton option;
  option.initFrom(button);
  option.rect = QRect(QPoint(0, 0), size);
  option.text = button->text();
  auto* push = qobject_cast<const QPushButton*>(button);
  if (push != nullptr) {
    if (push->isDefault()) option.features |= QStyleOptionButton::DefaultButton;
    if (push->autoDefault()) option.features |= QStyleOptionButton::AutoDefaultButton;
  }
  QRect contents = button->style()->subElementRect(
      push != nullptr ? QStyle::SE_PushButtonContents : QStyle::SE_RadioButtonContents, &option, button);
  QSize text = button->fontMetrics().size(Qt::TextShowMnemonic, button->text());
  return {size.width() + std::max(0, text.width() - contents.width()),
          size.height() + std::max(0, text.height() - contents.height())};
}

// Whether the spans [a, a + a_size) and [b, b + b_size) meet.
bool meet(int a, int a_size, int b, int b_size) { return a < b + b_size && b < a + a_size; }

// How far each control moves right: by what grew left of it on its row. Taken in order of the
// template's positions, what stands before a control is settled first. Given the rectangles
// with their axes swapped, how far each moves down.
std::vector<int> shifts(const std::vector<QRect>& base, const std::vector<int>& grown) {
  std::vector<std::size_t> order(base.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return base[a].x() < base[b].x(); });
  std::vector<int> moved(base.size(), 0);
  for (std::size_t j : order)
    for (std::size_t i = 0; i < base.size(); ++i)
      if (base[i].x() + base[i].width() <= base[j].x() &&
          meet(base[i].y(), base[i].height(), base[j].y(), base[j].height()))
        moved[j] = std::max(moved[j], moved[i] + grown[i]);
  return moved;
}

}  // namespace

QSize room_for_text(const QWidget* control, QSize size) {
  if (auto* label = qobject_cast<const QLabel*>(control)) return room_for_label(label, size);
  if (auto* button = qobject_cast<const QAbstractButton*>(control)) return room_for_button(button, size);
  if (auto* edit = qobject_cast<const QLineEdit*>(control))
    return {size.width(), std::max(size.height(), edit->minimumSizeHint().height())};
  return size;
}

void fit_to_texts(QWidget* dialog, const std::vector<QWidget*>& controls, const std::vector<QRect>& base,
                  QSize base_size) {
  const std::size_t count = controls.size();
  std::vector<QSize> room(count);
  std::vector<QRect> swapped(count);
  std::vector<int> wider(count), taller(count);
  for (std::size_t i = 0; i < count; ++i) {
    room[i] = room_for_text(controls[i], base[i].size());
    swapped[i] = QRect(base[i].y(), base[i].x(), base[i].height(), base[i].width());
    wider[i] = room[i].width() - base[i].width();
    taller[i] = room[i].height() - base[i].height();
  }
  std::vector<int> dx = shifts(base, wider), dy = shifts(swapped, taller);

  // The dialog keeps the margins it had right of and below its controls.
  int right = 0, bottom = 0, new_right = 0, new_bottom = 0;
  for (std::size_t i = 0; i < count; ++i) {
    QRect at(base[i].topLeft() + QPoint(dx[i], dy[i]), room[i]);
    controls[i]->setGeometry(at);
    right = std::max(right, base[i].x() + base[i].width());
    bottom = std::max(bottom, base[i].y() + base[i].height());
    new_right = std::max(new_right, at.x() + at.width());
    new_bottom = std::max(new_bottom, at.y() + at.height());
  }
  int width = std::max(base_size.width(), new_right + std::max(0, base_size.width() - right));
  int height = std::max(base_size.height(), new_bottom + std::max(0, base_size.height() - bottom));
  dialog->setFixedSize(width, height);
}

}  // namespace qvk::ui
