// SPDX-License-Identifier: BSD-2-Clause
#include "app/encoding.h"

#include <vector>

#include "keylib/authfile.h"
#include "platform/codepage.h"
#include "platform/text.h"

namespace qvk {
namespace {

// Turns typed text into the bytes to be stored, and stored bytes back into text for messages. The
// page held here steers only what is written: storable and stored_form read it at each call, so a
// change affects later texts only. Opening a file ignores it, tries the forms of the typed
// passphrase instead, and reports the code page that shown_comment then needs.
int store_code_page = code_page_utf8;

}  // namespace

bool set_store_encoding(const char* name) {
  int page = code_page_by_name(name);
  if (page == 0) return false;
  store_code_page = page;
  return true;
}

void reset_store_encoding() { store_code_page = code_page_utf8; }

bool storable(const char16_t* text) {
  if (store_code_page == code_page_utf8) return true;
  // The encoded text is dropped; only whether the encoding succeeded counts.
  std::string out;
  return encode_in_code_page(wide_to_utf8(text).c_str(), store_code_page, out);
}

SecretText stored_form(const char* typed) {
  if (store_code_page == code_page_utf8) return SecretText(secure_xstrdup(typed));
  return encode_secret_in_code_page(typed, store_code_page);
}

SecretText open_with_typed_passphrase(const IdentityImage& image, const char* typed, RsaKey& key, char** comment,
                                      int& code_page) {
  std::vector<PassphraseForm> forms = passphrase_forms(typed);
  std::vector<const char*> bytes;
  // These pointers borrow from forms in the same order, so the index in opened fits both vectors;
  // forms must stay untouched until the load returns.
  for (const PassphraseForm& form : forms) bytes.push_back(form.bytes.get());
  std::size_t opened = 0;
  if (!identity_load_private_forms(image, bytes.data(), bytes.size(), key, comment, &opened)) return nullptr;
  // A comment is read in the code page of the passphrase; beside UTF-8, in the locale's.
  code_page = forms[opened].code_page == code_page_utf8 ? locale_code_page() : forms[opened].code_page;
  return std::move(forms[opened].bytes);
}

std::string shown_comment(const char* stored, int code_page) {
  return blank_control_characters(readable_text(stored, code_page).c_str());
}

std::string shown_path(const char* path) { return shown_name(path); }

}  // namespace qvk
