// SPDX-License-Identifier: BSD-2-Clause
// A runtime folder for root's dialog where root has none: su and sudo leave root without
// XDG_RUNTIME_DIR where root never logged in, and Qt then makes /tmp/runtime-root, says so on
// standard error and leaves it there.
#pragma once

namespace qvk {

// As root without XDG_RUNTIME_DIR: makes a folder only root may use (0700) under /tmp, names it
// in XDG_RUNTIME_DIR, and leaves a child process that removes it, with what is in it, once this
// process has ended, however it ends (a signal too). Called before any thread starts. Where it
// cannot, nothing changes.
void make_private_runtime_folder();

}  // namespace qvk
