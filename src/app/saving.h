// SPDX-License-Identifier: BSD-2-Clause
// What the commands tell of saves at identity_path and beside it, and the checks that find
// a save that cannot work before anything is asked or changed.
#pragma once

namespace qvk {

// Tells that saving at identity_path failed: "Saving the key failed: %s: %s.", with reason,
// or the system's words for errno when it is null.
void tell_saving_failed(const char* reason = nullptr);

// Whether a save could replace what is at identity_path: a folder, FIFO, socket or device
// there (a link followed), or a folder that cannot take a new file, is told as the save
// would tell it.
bool can_save_there();

// Whether the public key file beside identity_path could be saved: besides what stops
// can_save_there, a file there that this user may not write. Told when not.
bool can_save_public_key(bool with_reason);

// "Could not save your public key in %s" with the .pub path; with_reason adds the system's
// words for error (-1: not a regular file). After the identity file was saved, also how to
// make the public key file again.
void tell_public_key_not_saved(const char* pub_path, int error, bool identity_saved, bool with_reason);

}  // namespace qvk
