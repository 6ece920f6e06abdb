// SPDX-License-Identifier: BSD-2-Clause
// Text in the 8-bit code pages of Windows and of other character sets, through glibc's iconv:
// keys made there hold their passphrase and comment in the code page of their user's locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xmalloc.h"

namespace qvk {

// The number Windows gives UTF-8; the tool's own form of text.
inline constexpr int code_page_utf8 = 65001;
// The ANSI code pages of Windows, in the order they are tried after the locale's own.
inline constexpr int ansi_code_pages[] = {1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258, 874, 932, 936, 949, 950};

// The ANSI code page Windows gives a locale's language (and territory, and script where it
// tells one): "ru_RU.UTF-8" 1251, "zh_TW" 950, "sr_RS@latin" 1250; 1252 for any other name,
// C and POSIX included. Only the name is read: the locale need not be installed.
int code_page_of_locale(std::string_view name);
// That of the first of LC_ALL, LC_CTYPE and LANG that is set and not empty.
int locale_code_page();

// "CP1251", "WINDOWS-1251", "1251" or "UTF-8" (any case) as a code page number above; 0 for
// any other name.
int code_page_by_name(std::string_view name);
// "CP1251", or "UTF-8".
std::string code_page_name(int code_page);

// UTF-8 text in code page code_page: false, out empty, when a character has no form there.
bool encode_in_code_page(const char* utf8, int code_page, std::string& out);
// The same for a secret: a text from secure_xmalloc, null when a character has no form there.
SecretText encode_secret_in_code_page(const char* utf8, int code_page);
// Text as stored in code page code_page, as UTF-8; a byte that is no character there gives U+FFFD.
std::string decode_from_code_page(const char* bytes, int code_page);
// Stored text to show: UTF-8 as it is, anything else decoded from code_page.
std::string readable_text(const char* stored, int code_page);

// A passphrase as it may have been stored: each distinct byte string once, in the order
// tried. The first is the text as typed (UTF-8), then its form in the locale's code page, then
// in each other ANSI code page; a code page in which a character has no form gives none.
struct PassphraseForm {
  SecretText bytes;
  int code_page;
};
std::vector<PassphraseForm> passphrase_forms(const char* typed);

// Between a character set by its iconv name (nl_langinfo(CODESET)) and UTF-8. charset_to_utf8
// fails (false, out wiped and empty) on bytes that are no text in it; out may hold a secret and
// is wiped before it is given up. utf8_to_charset writes '?' for what the set cannot show.
bool charset_to_utf8(const char* charset, const char* in, std::size_t length, char* out, std::size_t capacity);
std::string utf8_to_charset(const char* charset, std::string_view utf8);
// Bytes as a terminal in charset (an iconv name) gets them, each character of the set that
// is_control_character names (C0, DEL, C1, the separators and bidirectional controls) as a
// space, every other byte as it is; a byte that is no character there is kept, but 0x80-0x9F,
// which a terminal may take as 8-bit C1 controls, are spaces too.
std::string blank_terminal_controls(const char* charset, std::string_view text);

}  // namespace qvk
