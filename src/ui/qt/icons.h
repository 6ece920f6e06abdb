// SPDX-License-Identifier: BSD-2-Clause
// The icon resources compiled into the Qt backend.
#pragma once

#include <QIcon>

namespace qvk::ui {

// The icon with this resource number, with all its sizes; a null icon when there is none.
QIcon resource_icon(int icon_id);

}  // namespace qvk::ui
