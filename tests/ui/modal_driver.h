// SPDX-License-Identifier: BSD-2-Clause
// Drives modal windows from the event loop: each step runs once, on the next modal
// window that comes up, and must close it. Nothing is asserted inside a step (a failed
// assertion inside a modal loop hangs); steps record, the test asserts afterwards.
#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <vector>

namespace qvk::test {

class ModalDriver {
 public:
  using Step = std::function<void(QWidget*)>;

  explicit ModalDriver(std::vector<Step> steps);
  ~ModalDriver();

  // True when a window was still up after the time limit and had to be closed by force.
  bool forced() const { return forced_; }
  // The steps that ran.
  std::size_t ran() const { return next_; }

 private:
  void tick();

  std::vector<Step> steps_;
  std::size_t next_ = 0;
  QPointer<QWidget> last_;
  QTimer timer_;
  QElapsedTimer clock_;
  bool forced_ = false;
};

// Types text key by key, as a keyboard would (QTest::keyClicks knows ASCII only).
void type(QWidget* w, const QString& text);

}  // namespace qvk::test
