// SPDX-License-Identifier: BSD-2-Clause
#include "ui/qt/icons.h"

#include <QPixmap>

namespace qvk::ui {
namespace {

// XPM is C: the images are compiled in as they are kept in data/icons.
#include "key-16.xpm"
#include "key-32.xpm"

constexpr int key_icon_id = 103;

}  // namespace

QIcon resource_icon(int icon_id) {
  QIcon icon;
  if (icon_id == key_icon_id) {
    icon.addPixmap(QPixmap(key_16_xpm));
    icon.addPixmap(QPixmap(key_32_xpm));
  }
  return icon;
}

}  // namespace qvk::ui
