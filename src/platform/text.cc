// SPDX-License-Identifier: BSD-2-Clause
#include "platform/text.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qvk {
namespace {

// Converts text between UTF-8 and UTF-16, makes it fit for display, and formats UTF-16 text into
// fixed buffers. Both decoders take one character off a moving pointer and turn bad input into
// U+FFFD instead of failing, so a loop over them moves on with each call. Conversions into a
// caller's buffer share one template that takes a decoder and an encoder and stores the whole text
// or none; those that return a string size it themselves. The formatter instead cuts what does not
// fit. The error text's static buffer is the only state kept between calls.
constexpr char32_t replacement = 0xFFFD;

// One code point from UTF-8; invalid or overlong input counts as one replaced byte. The text
// ends at end, or at its terminator when end is null.
char32_t decode_utf8(const unsigned char*& p, const unsigned char* end = nullptr) {
  // The first byte is read without a look at end, so the caller must know that one is there. p
  // moves past it now and past the rest only once the whole character has proved good, so what
  // follows a bad lead is decoded afresh.
  unsigned char c = *p++;
  if (c < 0x80) return c;
  int extra;
  char32_t cp;
  char32_t min;
  // The lead byte gives the number of bytes to follow and, in min, the smallest value that needs
  // that length. A stray continuation byte, or 0xF8 and up, matches no form.
  if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; min = 0x10000; }
  else return replacement;
  const unsigned char* q = p;
  for (int k = 0; k < extra; ++k, ++q) {
    // With a null end this also stops at the terminator, since zero is no continuation byte.
    if (q == end || (*q & 0xC0) != 0x80) return replacement;
    cp = (cp << 6) | (*q & 0x3F);
  }
  // The bytes C0 80 decode to 0, below the min of 0x80, and are refused; so are surrogates, which
  // UTF-8 may not carry.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return replacement;
  p = q;
  return cp;
}

// One code point from UTF-16; a lone surrogate is replaced. The text ends at end, or at
// its terminator when end is null.
char32_t decode_utf16(const char16_t*& p, const char16_t* end = nullptr) {
  char32_t c = *p++;
  if (c >= 0xD800 && c <= 0xDBFF) {
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The second unit is consumed only
    // when it completes the pair; otherwise the next call decodes it by itself.
    if (p != end && *p >= 0xDC00 && *p <= 0xDFFF) return 0x10000 + ((c - 0xD800) << 10) + (*p++ - 0xDC00);
    return replacement;
  }
  if (c >= 0xDC00 && c <= 0xDFFF) return replacement;
  return c;
}

// Returns the units stored, 1 or 2. cp must not be above 0x10FFFF, which holds for what the
// decoders return. 0x1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, make D83D and its
// lower ten, 0x200, make DE00.
int encode_utf16(char32_t cp, char16_t out[2]) {
  if (cp < 0x10000) { out[0] = static_cast<char16_t>(cp); return 1; }
  cp -= 0x10000;
  out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  return 2;
}

// Returns the bytes stored, 1 to 4, without a terminator. U+20AC takes three: 0xE0 | 2, 0x80 | 2
// and 0x80 | 0x2C, which is E2 82 AC.
int encode_utf8(char32_t cp, char out[4]) {
  if (cp < 0x80) { out[0] = static_cast<char>(cp); return 1; }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// The whole text and its terminator go in, or nothing does.
template <typename Out, typename In, typename Decode, typename Encode>
int convert(Out* dest, int capacity, const In* src, Decode decode, Encode encode) {
  if (dest == nullptr || capacity <= 0) return 0;
  int written = 0;
  Out unit[4];
  while (*src) {
    // ASCII is the same in both forms: one unit for one unit, without decoding.
    if (static_cast<std::uint32_t>(*src) < 0x80) {
      // One unit stays free for the terminator. Breaking off here leaves *src nonzero, which the
      // check after the loop takes as text that did not fit.
      if (written + 1 >= capacity) break;
      dest[written++] = static_cast<Out>(*src++);
      continue;
    }
    int n = encode(decode(src), unit);
    // A character is stored whole or not at all. U+20AC as UTF-8 with a capacity of 3 fails, as 0
    // + 3 leaves no room for the terminator; with 4 it fits and the result is 4.
    if (written + n >= capacity) {
      dest[0] = 0;
      return 0;
    }
    for (int k = 0; k < n; ++k) dest[written++] = unit[k];
  }
  if (*src) {
    dest[0] = 0;
    return 0;
  }
  dest[written++] = 0;
  return written;
}

// Plain char may be signed, which would make bytes from 0x80 up negative and break the decoder's
// range checks.
const unsigned char* as_bytes(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

}  // namespace

// at must be below text.size(), because the decoder reads its first byte unchecked. The end is
// passed on, so a character cut off there is replaced and no terminator is needed.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto* start = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* p = start + at;
  char32_t c = decode_utf8(p, start + text.size());
  at = static_cast<std::size_t>(p - start);
  return c;
}

int ansi_to_wide_buf(char16_t* dest, int capacity, const char* src) {
  const unsigned char* p = as_bytes(src);
  // The lambda is needed because a default argument is no part of a function's type: convert calls
  // its decoder with the pointer alone, which leaves end null.
  return convert(dest, capacity, p, [](const unsigned char*& q) { return decode_utf8(q); }, encode_utf16);
}

int wide_to_ansi(char* dest, int capacity, const char16_t* src) {
  return convert(dest, capacity, src, [](const char16_t*& q) { return decode_utf16(q); }, encode_utf8);
}

std::u16string ansi_to_wide(const char* src) {
  std::u16string out;
  const unsigned char* p = as_bytes(src);
  char16_t unit[2];
  while (*p) out.append(unit, encode_utf16(decode_utf8(p), unit));
  return out;
}

// Steps back over at most three continuation bytes to the lead and compares what is there with
// what the lead asks for. For 61 E2 82, one continuation byte is found, E2 needs three bytes in
// all and only two are there, so the result is 1. Only the end is looked at; bad bytes elsewhere
// stay.
std::size_t utf8_whole_length(const char* text, std::size_t length) {
  std::size_t continuation = 0;
  while (continuation < length && continuation < 3 &&
         (static_cast<unsigned char>(text[length - 1 - continuation]) & 0xC0) == 0x80)
    ++continuation;
  // Nothing but continuation bytes, or no text at all: there is no lead to judge by, so nothing is
  // cut.
  if (continuation == length) return length;
  auto lead = static_cast<unsigned char>(text[length - 1 - continuation]);
  std::size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return continuation + 1 < needed ? length - 1 - continuation : length;
}

bool is_control_character(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

bool has_control_characters(const char16_t* text) {
  for (; *text != 0; ++text)
    if (is_control_character(*text)) return true;
  return false;
}

std::string blank_control_characters(const char* text) {
  std::string out;
  for (const unsigned char* p = as_bytes(text); *p;) {
    const unsigned char* start = p;
    // A bad byte decodes to U+FFFD, which is no control character, so the byte itself is copied
    // from start and not its replacement.
    if (is_control_character(decode_utf8(p))) out += ' ';
    else out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
  }
  return out;
}

std::string shown_name(const char* name) {
  std::string shown = blank_control_characters(name);
  std::string_view s = shown;
  // The first test finds a character that was blanked, since the copy then differs from the name.
  // The empty test must come before front() and back(), which need a character.
  bool quoted = s != name || s.empty() || s.front() == ' ' || s.back() == ' ' || s.find(": ") != s.npos ||
                s.find(", ") != s.npos || s.find('\'') != s.npos;
  return quoted ? single_quoted(s) : shown;
}

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  // A shell knows no escape inside single quotes, so each quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string_view("'\\''") : std::string_view(&c, 1);
  return out + "'";
}

std::string blank_stored_controls(const char* text) {
  if (is_utf8(text)) return blank_control_characters(text);
  std::string out(text);
  // Byte by byte, since this text is not UTF-8: 0x80 to 0x9F may be letters here and must not be
  // taken for C1 controls.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

bool is_utf8(const char* src) {
  const unsigned char* p = as_bytes(src);
  while (*p) {
    const unsigned char* start = p;
    // A replacement that took its three bytes was typed as such; any other is a bad byte.
    if (decode_utf8(p) == replacement && p - start != 3) return false;
  }
  return true;
}

void append_utf8(std::string& out, std::u16string_view src) {
  // Room for the most a unit can give (three bytes; a pair gives four for two), cut back after.
  std::size_t start = out.size();
  out.resize(start + 3 * src.size());
  char* to = out.data() + start;
  const char16_t* end = src.data() + src.size();
  for (const char16_t* p = src.data(); p != end && *p;) {
    if (*p < 0x80) {
      *to++ = static_cast<char>(*p++);
      continue;
    }
    // Passing end keeps a high surrogate in the last place from reading beyond the view; it
    // becomes U+FFFD, whose three bytes are within the room made.
    to += encode_utf8(decode_utf16(p, end), to);
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
}

std::string wide_to_utf8(std::u16string_view src) {
  std::string out;
  append_utf8(out, src);
  return out;
}

const char16_t* last_error_text() {
  static char16_t text[1024];
  // The description is null for an error number the system does not know; the fixed text then
  // stands in, as it does when the conversion returns 0.
  const char* system_text = strerrordesc_np(errno);
  if (system_text == nullptr || ansi_to_wide_buf(text, 1024, system_text) == 0) {
    ansi_to_wide_buf(text, 1024, "An error has been encountered.");
  }
  return text;
}

std::size_t u16len(const char16_t* s) {
  std::size_t n = 0;
  while (s[n]) ++n;
  return n;
}

namespace {

struct Sink {
  char16_t* dest;
  std::size_t capacity;
  std::size_t pos = 0;
  void put(char16_t c) {
    // The last unit is kept for the terminator, and what comes after the buffer is full is dropped
    // without an error. This needs a capacity of at least 1, which u16_vformat checks before it
    // makes a Sink.
    if (pos + 1 < capacity) dest[pos++] = c;
  }
  void pad(std::size_t n, char16_t c) {
    while (n-- > 0) put(c);
  }
};

}  // namespace

int u16_vformat(char16_t* dest, std::size_t capacity, const char16_t* f, std::va_list args) {
  if (capacity == 0) return 0;
  Sink out{dest, capacity};
  while (*f) {
    if (*f != u'%') {
      out.put(*f++);
      continue;
    }
    ++f;
    bool left = false, zero = false;
    for (;; ++f) {
      if (*f == u'-') left = true;
      else if (*f == u'0') zero = true;
      else break;
    }
    std::size_t width = 0;
    while (*f >= u'0' && *f <= u'9') width = width * 10 + (*f++ - u'0');
    bool has_precision = false;
    std::size_t precision = 0;
    if (*f == u'.') {
      has_precision = true;
      ++f;
      while (*f >= u'0' && *f <= u'9') precision = precision * 10 + (*f++ - u'0');
    }
    int longs = 0;
    bool size_t_arg = false;
    for (;; ++f) {
      if (*f == u'l') ++longs;
      else if (*f == u'z') size_t_arg = true;
      else if (*f != u'h') break;
    }
    char16_t conv = *f ? *f++ : u'\0';
    char digits[32];
    const char16_t* text16 = nullptr;
    std::size_t len = 0;
    bool negative = false;
    switch (conv) {
      case u'%':
        out.put(u'%');
        // Inside the switch, continue goes on with the format loop and so skips the number output
        // below it; only the integer conversions leave by break.
        continue;
      case u'c':
        digits[0] = 0;
        out.pad(left ? 0 : (width > 1 ? width - 1 : 0), u' ');
        out.put(static_cast<char16_t>(va_arg(args, int)));
        out.pad(left ? (width > 1 ? width - 1 : 0) : 0, u' ');
        continue;
      case u's': {
        text16 = va_arg(args, const char16_t*);
        if (text16 == nullptr) text16 = u"(null)";
        while (text16[len] && (!has_precision || len < precision)) ++len;
        std::size_t fill = width > len ? width - len : 0;
        if (!left) out.pad(fill, u' ');
        for (std::size_t k = 0; k < len; ++k) out.put(text16[k]);
        if (left) out.pad(fill, u' ');
        continue;
      }
      case u'd':
      case u'i': {
        // The type read must match the type passed, or the arguments after it would be read
        // wrongly. Types shorter than int arrive as int, which is why h is skipped above.
        long long v = longs >= 2 ? va_arg(args, long long)
                      : longs == 1 || size_t_arg ? va_arg(args, long)
                                                 : va_arg(args, int);
        negative = v < 0;
        // Negating in unsigned arithmetic also works for the smallest long long, whose magnitude
        // has no signed form.
        unsigned long long m = negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        len = 0;
        // The digits are stored last first and put out backwards below. The do loop gives 0 its
        // one digit.
        do { digits[len++] = static_cast<char>('0' + m % 10); m /= 10; } while (m);
        break;
      }
      case u'u':
      case u'x':
      case u'X':
      case u'p': {
        unsigned long long m = conv == u'p'             ? reinterpret_cast<std::uintptr_t>(va_arg(args, void*))
                               : longs >= 2             ? va_arg(args, unsigned long long)
                               : longs == 1 || size_t_arg ? va_arg(args, unsigned long)
                                                        : va_arg(args, unsigned);
        unsigned base = conv == u'u' ? 10 : 16;
        const char* set = conv == u'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        len = 0;
        do { digits[len++] = set[m % base]; m /= base; } while (m);
        break;
      }
      default:
        continue;  // unknown conversion: dropped
    }
    // The sign counts towards the width and goes before zeros but after spaces: -42 has a body of
    // 3, so %05d gives -0042 and %5d gives two spaces and -42. With both flags set, left wins and
    // the fill is spaces.
    std::size_t body = len + (negative ? 1 : 0);
    std::size_t fill = width > body ? width - body : 0;
    if (!left && !zero) out.pad(fill, u' ');
    if (negative) out.put(u'-');
    if (!left && zero) out.pad(fill, u'0');
    while (len) out.put(static_cast<char16_t>(digits[--len]));
    if (left) out.pad(fill, u' ');
  }
  out.dest[out.pos] = 0;
  return static_cast<int>(out.pos);
}

int u16_format(char16_t* dest, std::size_t capacity, const char16_t* format, ...) {
  std::va_list args;
  va_start(args, format);
  int n = u16_vformat(dest, capacity, format, args);
  va_end(args);
  return n;
}

std::string escaped_controls(std::string_view arg) {
  std::string out;
  for (std::size_t k = 0; k < arg.size();) {
    auto lead = static_cast<unsigned char>(arg[k]);
    // The length the lead byte promises; a byte that is no lead counts as one. At the end of arg
    // the piece may come out shorter, which the size test below catches.
    std::size_t n = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
    std::string piece(arg.substr(k, n));
    // Units stay empty for a piece that is cut short or malformed, and for a zero byte, which ends
    // the C string at once; each is then written as \xHH.
    std::u16string units = piece.size() == n && is_utf8(piece.c_str()) ? ansi_to_wide(piece.c_str()) : u"";
    // Two units make a character beyond the first plane, where no control is.
    bool text = units.size() == 2 || (units.size() == 1 && !is_control_character(units[0]));
    if (lead == '\\') {
      out += "\\\\";  // so that a \xHH in the argument itself cannot pass for an escape
    } else if (text) {
      out += piece;
    } else {
      // C3 41 is no character: only C3 is escaped, and the 41 is read next as a plain A. A
      // well-formed control keeps its bytes, so C2 85 becomes \xC2\x85.
      if (units.empty()) piece.resize(1);  // a stray byte; what follows is looked at afresh
      for (unsigned char b : piece) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", b);
        out += hex;
      }
    }
    k += lead == '\\' || text ? n : piece.size();
  }
  return out;
}


}  // namespace qvk
