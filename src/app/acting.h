// SPDX-License-Identifier: BSD-2-Clause
// A command run as whoever the identity path belongs to (see ActingUser in platform/acting_user.h).
#pragma once

#include <functional>

#include "app/commands.h"

namespace qvk {

// What a command does with identity_path and the ".pub" file beside it.
enum class PathUse {
  reads,               // Show fingerprint, public: a refusal is told as "PATH: reason."
  saves,               // Change passphrase: told as a failed save
  saves_with_public,   // Generate, Change comment: the ".pub" is written too
};

// Runs command with the file-system identity of the owner of identity_path, decided once
// before the command opens anything; the ".pub" file takes no part in it. Where no one
// identity may act on the path, or a command that writes the ".pub" finds it another user's,
// the command is not run: the reason is shown instead, and the command has failed.
Outcome run_as_path_owner(const std::function<Outcome()>& command, PathUse use);

}  // namespace qvk
