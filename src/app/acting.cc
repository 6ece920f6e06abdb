// SPDX-License-Identifier: BSD-2-Clause
#include "app/acting.h"

#include <cerrno>
#include <string>

#include "app/dialogs.h"
#include "app/encoding.h"
#include "app/texts.h"
#include "platform/log.h"
#include "platform/safe_path.h"
#include "platform/text.h"

namespace qvk {

// Keeps the ActingUser in scope until the command has returned, so the identity it decided on
// covers the whole run. A nonzero refusal returns early.
Outcome run_as_path_owner(const std::function<Outcome()>& command, const char* refusal_format) {
  std::string pub = std::string(identity_path) + texts::public_key_suffix;
  ActingUser acting{identity_path, pub.c_str()};
  if (acting.refusal() != 0) {
    // last_error_text() takes no argument, so errno carries the refusal code to it.
    errno = acting.refusal();
    char reason[1024];
    wide_to_ansi(reason, sizeof reason, last_error_text());
    show_box_format(ui::MB_ICONERROR, refusal_format, shown_path(identity_path).c_str(), reason);
    return Outcome::failed;
  }
  return command();
}

}  // namespace qvk
