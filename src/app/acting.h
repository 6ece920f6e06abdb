// SPDX-License-Identifier: BSD-2-Clause
// A command run as whoever the identity path belongs to (see ActingUser in platform/safe_path.h).
#pragma once

#include <functional>

#include "app/commands.h"

namespace qvk {

// Runs command with the file-system identity of the owner of identity_path and of its
// ".pub" file, decided once before the command opens anything. Where no one identity may act
// on them, the command is not run: refusal_format is shown instead with the path and the
// system's reason ("Permission denied"), and the command has failed.
Outcome run_as_path_owner(const std::function<Outcome()>& command, const char* refusal_format);

}  // namespace qvk
