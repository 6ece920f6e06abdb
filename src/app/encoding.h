// SPDX-License-Identifier: BSD-2-Clause
// The code pages of the commands: passphrases tried in every form they may have been stored
// in, stored texts shown as their user reads them, and the code page new texts are stored in.
#pragma once

#include <string>

#include "keylib/authfile.h"
#include "keylib/rsa.h"
#include "platform/xmalloc.h"

namespace qvk {

// The code page new passphrases and comments are stored in: UTF-8 unless the terminal program
// is told otherwise. False for a name code_page_by_name does not know, the setting unchanged.
bool set_store_encoding(const char* name);
void reset_store_encoding();
// Whether the text has a form in that code page (an empty text always has).
bool storable(const char16_t* text);
// The text (UTF-8, as typed) in that code page; null when it has no form there.
SecretText stored_form(const char* typed);

// Opens the private half of the identity file the image holds with the passphrase typed, in
// each of its forms in turn (passphrase_forms). Gives the bytes that opened it, or null (as
// identity_load_private gives 0); code_page is then the page to read its comment in: the one
// those bytes are in, or the locale's when they are the UTF-8 as typed.
SecretText open_with_typed_passphrase(const IdentityImage& image, const char* typed, RsaKey& key, char** comment,
                                      int& code_page);

// A comment as a message shows it: decoded from code_page when it is not UTF-8, on one line
// (is_control_character's characters as spaces).
std::string shown_comment(const char* stored, int code_page);
// A path in a message, on one line as well, quoted where it could be misread (shown_name).
std::string shown_path(const char* path);

}  // namespace qvk
