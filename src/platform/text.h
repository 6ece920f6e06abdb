// SPDX-License-Identifier: BSD-2-Clause
// Text between the library's 8-bit form (UTF-8 here) and the interface's UTF-16 form.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace qvk {

// Both conversions return the units written, terminator included, or 0 when the
// text does not fit; on failure the destination holds the empty text.
int ansi_to_wide_buf(char16_t* dest, int capacity, const char* src);
int wide_to_ansi(char* dest, int capacity, const char16_t* src);

std::u16string ansi_to_wide(const char* src);
// The length of text without the incomplete character that a cut may have left at its end.
std::size_t utf8_whole_length(const char* text, std::size_t length);
// The code point at text[at], moving at past it; U+FFFD and one byte for what is no UTF-8
// (overlong forms, surrogates and what lies beyond U+10FFFF among it).
char32_t next_code_point(std::string_view text, std::size_t& at);
// True when the text is well-formed UTF-8 throughout: the conversions would replace nothing.
bool is_utf8(const char* src);
std::string wide_to_utf8(std::u16string_view src);
// The same, appended to out; a terminator in src ends the text, as it does for the others.
void append_utf8(std::string& out, std::u16string_view src);

// C0 and C1 controls, DEL, the line and paragraph separators and the bidirectional
// controls: what could break a line of text or reorder what a reader sees of it.
bool is_control_character(char32_t c);
// True when a unit of the text is one of them (each of them takes one UTF-16 unit).
bool has_control_characters(const char16_t* text);
// The 8-bit text with each of them replaced by a space; bytes that are no UTF-8 stay as they are.
std::string blank_control_characters(const char* text);
// A name (a file's path) as a line of text shows it: is_control_character's characters as
// spaces, and between single quotes, as GNU tools quote names, where it could be read as more
// or less than one name: where it holds ": ", ", ", a quote or a character shown as a space,
// begins or ends with a space, or is empty.
std::string shown_name(const char* name);
// The text between single quotes, each quote in it as '\'': one word for a shell.
std::string single_quoted(std::string_view text);
// Stored text on one line: UTF-8 as above; other text (a code page's, whose bytes 0x80 and up
// are characters there) with its bytes below 0x20 and DEL as spaces, every other byte kept.
std::string blank_stored_controls(const char* text);
// The text with what would reach a terminal as a control (is_control_character's characters)
// or is no UTF-8 as \xHH for each of its bytes, and a backslash as \\, so that a \xHH in the
// text itself cannot pass for an escape: as a usage error shows an argument, and as a shell's
// $'...' quoting reads it back.
std::string escaped_controls(std::string_view text);

// The text of errno, or "An error has been encountered." when the system has none.
// One static buffer of 1024 units, overwritten by every call.
const char16_t* last_error_text();

std::size_t u16len(const char16_t* s);

// printf for UTF-16 formats: %s takes a const char16_t*. Supports the flags "-0",
// width, precision, the l/ll/h/z modifiers and d i u x X c s p %. Cuts at the
// buffer's end and always terminates (when capacity > 0). Returns the units written.
int u16_vformat(char16_t* dest, std::size_t capacity, const char16_t* format, std::va_list args);
int u16_format(char16_t* dest, std::size_t capacity, const char16_t* format, ...);

}  // namespace qvk
