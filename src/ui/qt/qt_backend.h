// SPDX-License-Identifier: BSD-2-Clause
// The Qt 6 Widgets backend. This header names no Qt type, so the entry can use it
// without including Qt.
#pragma once

#include <memory>

#include "ui/ui.h"

namespace qvk::ui {

// Creates the application object; the backend lives as long as the returned object.
std::unique_ptr<Backend> make_qt_backend(int& argc, char** argv);

}  // namespace qvk::ui
