// SPDX-License-Identifier: BSD-2-Clause
// A dialog made from a template, fitted to the texts of its controls in the font it has: dialog
// units hold a text in the proportions of the template's own font, and another face (DejaVu
// Sans, where Arial's metric twins are missing) or a larger size needs more room for some.
#pragma once

#include <QRect>
#include <QSize>
#include <vector>

class QWidget;

namespace qvk::ui {

// The room a control needs to show its whole text, at least its rectangle's size: a label its
// lines (widened where its text would otherwise wrap past its height, else made taller), a
// button its text beside its indicator or within its frame, an edit field a line.
QSize room_for_text(const QWidget* control, QSize size);

// Gives each control the room its text needs, from its rectangle in the template (base); the
// controls beside or below one that grew move along, and the dialog grows to keep its margins.
// base_size is the dialog's size in the template. Controls keep their rectangles where all fits.
void fit_to_texts(QWidget* dialog, const std::vector<QWidget*>& controls, const std::vector<QRect>& base,
                  QSize base_size);

}  // namespace qvk::ui
