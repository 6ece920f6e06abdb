// SPDX-License-Identifier: BSD-2-Clause
#include "modal_driver.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>

namespace qvk::test {

namespace {
constexpr int limit_ms = 5000;
}

ModalDriver::ModalDriver(std::vector<Step> steps) : steps_(std::move(steps)) {
  QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
  timer_.start(10);
  clock_.start();
}

ModalDriver::~ModalDriver() { timer_.stop(); }

// A step runs from its own timer event: the polling timer must stay free to fire
// inside the modal loops that a step opens.
void ModalDriver::tick() {
  QWidget* w = QApplication::activeModalWidget();
  if (w == nullptr || !w->isVisible()) return;
  if (clock_.elapsed() > limit_ms) {
    forced_ = true;
    if (auto* d = qobject_cast<QDialog*>(w)) d->done(QDialog::Rejected);
    else w->hide();
    return;
  }
  if (w == last_ || next_ >= steps_.size()) return;
  last_ = w;
  QTimer::singleShot(0, &timer_, [this, step = steps_[next_++], window = QPointer<QWidget>(w)] {
    if (window) step(window);
  });
}

void type(QWidget* w, const QString& text) {
  for (QChar ch : text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(ch));
    QApplication::sendEvent(w, &press);
    QApplication::sendEvent(w, &release);
  }
}

}  // namespace qvk::test
