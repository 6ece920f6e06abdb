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

// Runs command only after both refusals of the ActingUser are ruled out; either one shows its box
// and returns failed with command never called. The ActingUser lives until the return, so command
// runs wholly within its lifetime and its outcome passes through unchanged.
Outcome run_as_path_owner(const std::function<Outcome()>& command, PathUse use) {
  std::string pub = std::string(identity_path) + texts::public_key_suffix;
  ActingUser acting{identity_path, use == PathUse::saves_with_public ? pub.c_str() : nullptr};
  if (acting.beside_foreign()) {
    show_box_format(ui::MB_ICONERROR,
                    commands_front_end().name_file ? texts::public_key_foreign_named_format
                                                   : texts::public_key_foreign_format,
                    shown_path(pub.c_str()).c_str());
    return Outcome::failed;
  }
  if (acting.refusal() != 0) {
    // last_error_text takes no argument: the refusal reaches it through errno, so nothing that may
    // change errno belongs between these steps.
    errno = acting.refusal();
    char reason[1024];
    wide_to_ansi(reason, sizeof reason, last_error_text());
    const char* format = use == PathUse::reads            ? texts::path_refused_format
                         : commands_front_end().name_file ? texts::saving_failed_named_format
                                                          : texts::saving_failed_format;
    show_box_format(ui::MB_ICONERROR, format, shown_path(identity_path).c_str(), reason);
    return Outcome::failed;
  }
  return command();
}

}  // namespace qvk
