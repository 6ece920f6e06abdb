// SPDX-License-Identifier: BSD-2-Clause
#include "platform/codepage.h"

#include <iconv.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/text.h"

namespace qvk {
namespace {

// Windows's default ANSI code page of each language whose page is not 1252, as its table of
// locales gives it (LOCALE_IDEFAULTANSICODEPAGE).
struct LanguagePage {
  std::string_view language;
  int code_page;
};
constexpr LanguagePage language_pages[] = {
    {"bs", 1250},  {"cs", 1250},  {"hr", 1250},  {"hu", 1250},  {"pl", 1250},  {"ro", 1250},  {"sk", 1250},
    {"sl", 1250},  {"tk", 1250},  {"ba", 1251},  {"be", 1251},  {"bg", 1251},  {"kk", 1251},  {"ky", 1251},
    {"mk", 1251},  {"mn", 1251},  {"ru", 1251},  {"sah", 1251}, {"sr", 1251},  {"tg", 1251},  {"tt", 1251},
    {"uk", 1251},  {"el", 1253},  {"az", 1254},  {"tr", 1254},  {"uz", 1254},  {"he", 1255},  {"iw", 1255},
    {"ar", 1256},  {"ckb", 1256}, {"fa", 1256},  {"prs", 1256}, {"ug", 1256},  {"ur", 1256},  {"et", 1257},
    {"lt", 1257},  {"lv", 1257},  {"vi", 1258},  {"th", 874},   {"ja", 932},   {"zh", 936},   {"ko", 949},
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const char* iconv_name(int code_page, char (&buffer)[16]) {
  if (code_page == code_page_utf8) return "UTF-8";
  std::snprintf(buffer, sizeof buffer, "CP%d", code_page);
  return buffer;
}

// An iconv descriptor for one direction, opened once for the process (opening one costs
// far more than a passphrase's conversion) and held by one user at a time.
class Converter {
 public:
  Converter(const char* to, const char* from) {
    // Never destroyed: the descriptors stay in use until the process ends.
    static std::mutex cache_lock;
    static auto& cache = *new std::map<std::string, iconv_t>;
    std::lock_guard<std::mutex> hold(cache_lock);
    std::string key = std::string(to) + '|' + from;
    auto found = cache.find(key);
    if (found == cache.end()) found = cache.emplace(key, iconv_open(to, from)).first;
    cd_ = found->second;
    if (ok()) lock_ = std::unique_lock<std::mutex>(users_lock(cd_));
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts length bytes at in into out; the bytes written, or -1 when out is too small or the
  // input holds what has no form in the target (substitute null). With a substitute, such a
  // piece of input (skip tells its length) gives substitute instead.
  long run(const char* in, std::size_t length, char* out, std::size_t capacity, const char* substitute = nullptr,
           std::size_t (*skip)(const char*, std::size_t) = nullptr) {
    char* from = const_cast<char*>(in);
    char* to = out;
    std::size_t left = capacity;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    while (length > 0) {
      if (iconv(cd_, &from, &length, &to, &left) != static_cast<std::size_t>(-1)) break;
      if (errno == E2BIG || substitute == nullptr) return -1;
      std::size_t n = std::strlen(substitute);
      if (left < n) return -1;
      std::memcpy(to, substitute, n);
      to += n;
      left -= n;
      std::size_t taken = std::min(skip(from, length), length);
      from += taken;
      length -= taken;
    }
    if (iconv(cd_, nullptr, nullptr, &to, &left) == static_cast<std::size_t>(-1)) return -1;
    return to - out;
  }

  // The first character of the input as a code point: its bytes, or 0 when they start none.
  std::size_t next(const char* in, std::size_t length, char32_t& c) {
    unsigned char unit[4];
    char* from = const_cast<char*>(in);
    char* to = reinterpret_cast<char*>(unit);
    std::size_t left = sizeof unit, rest = length;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    iconv(cd_, &from, &rest, &to, &left);
    if (left != 0) return 0;
    c = static_cast<char32_t>(unit[0] | unit[1] << 8 | unit[2] << 16 | static_cast<std::uint32_t>(unit[3]) << 24);
    return length - rest;
  }

  // iconv keeps what passed through the steps of a conversion in buffers of its own (ordinary
  // memory): after a secret, as many spaces go the same way and overwrite it there.
  void scrub(std::size_t length) {
    std::string spaces(length, ' ');
    std::string sink(4 * length + 16, '\0');
    run(spaces.data(), length, sink.data(), sink.size());
  }

 private:
  static std::mutex& users_lock(iconv_t cd) {
    static std::mutex lock;
    static auto& locks = *new std::map<iconv_t, std::mutex>;
    std::lock_guard<std::mutex> hold(lock);
    return locks[cd];
  }

  iconv_t cd_;
  std::unique_lock<std::mutex> lock_;
};

std::size_t one_byte(const char*, std::size_t) { return 1; }

// The bytes of the UTF-8 character at p (1 for a byte that starts none), as the one decoder
// reads it.
std::size_t one_utf8_character(const char* p, std::size_t length) {
  std::size_t at = 0;
  next_code_point(std::string_view(p, length), at);
  return at;
}

// A string converted whole, grown until it fits.
bool convert_to_string(Converter& c, std::string_view in, std::string& out, const char* substitute,
                       std::size_t (*skip)(const char*, std::size_t)) {
  for (std::size_t capacity = 4 * in.size() + 16;; capacity *= 2) {
    out.resize(capacity);
    long n = c.run(in.data(), in.size(), out.data(), capacity, substitute, skip);
    if (n >= 0) {
      out.resize(static_cast<std::size_t>(n));
      return true;
    }
    if (errno != E2BIG || capacity > (std::size_t{1} << 28)) {
      out.clear();
      return false;
    }
  }
}

}  // namespace

int code_page_of_locale(std::string_view name) {
  std::string_view head = name.substr(0, name.find_first_of(".@"));
  std::string language = lower(head.substr(0, head.find('_')));
  std::string territory = head.find('_') == std::string_view::npos ? "" : lower(head.substr(head.find('_') + 1));
  std::string modifier = name.find('@') == std::string_view::npos ? "" : lower(name.substr(name.find('@') + 1));
  // Where one language is written in two scripts, the locale's modifier tells which.
  if (language == "sr" && modifier == "latin") return 1250;
  if ((language == "uz" || language == "az") && modifier == "cyrillic") return 1251;
  if (language == "zh" && (territory == "tw" || territory == "hk" || territory == "mo")) return 950;
  for (const LanguagePage& entry : language_pages)
    if (entry.language == language) return entry.code_page;
  return 1252;
}

int locale_code_page() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return code_page_of_locale(value);
  }
  return 1252;
}

int code_page_by_name(std::string_view name) {
  std::string text = lower(name);
  if (text == "utf-8" || text == "utf8") return code_page_utf8;
  for (std::string_view prefix : {"cp", "windows-"})
    if (text.starts_with(prefix)) {
      text.erase(0, prefix.size());
      break;
    }
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  int number = std::atoi(text.c_str());
  for (int page : ansi_code_pages)
    if (page == number) return page;
  return 0;
}

std::string code_page_name(int code_page) {
  char buffer[16];
  return iconv_name(code_page, buffer);
}

bool encode_in_code_page(const char* utf8, int code_page, std::string& out) {
  char name[16];
  Converter c(iconv_name(code_page, name), "UTF-8");
  return c.ok() && convert_to_string(c, utf8, out, nullptr, nullptr);
}

SecretText encode_secret_in_code_page(const char* utf8, int code_page) {
  char name[16];
  Converter c(iconv_name(code_page, name), "UTF-8");
  if (!c.ok()) return nullptr;
  // No character of these code pages takes more bytes than in UTF-8.
  std::size_t length = std::strlen(utf8), capacity = length + 1;
  SecretText out(static_cast<char*>(secure_xmalloc(capacity)));
  long n = c.run(utf8, length, out.get(), capacity - 1);
  c.scrub(length);
  // A zero byte inside would cut the passphrase short. Wiped whole: its release wipes only
  // up to the first zero byte.
  if (n < 0 || std::memchr(out.get(), '\0', static_cast<std::size_t>(n)) != nullptr) {
    OPENSSL_cleanse(out.get(), capacity);
    return nullptr;
  }
  out.get()[n] = '\0';
  return out;
}

std::string decode_from_code_page(const char* bytes, int code_page) {
  char name[16];
  Converter c("UTF-8", iconv_name(code_page, name));
  std::string out;
  if (!c.ok() || !convert_to_string(c, bytes, out, "\xEF\xBF\xBD", one_byte)) return bytes;
  return out;
}

std::string readable_text(const char* stored, int code_page) {
  return is_utf8(stored) ? std::string(stored) : decode_from_code_page(stored, code_page);
}

std::vector<PassphraseForm> passphrase_forms(const char* typed) {
  std::vector<PassphraseForm> forms;
  forms.push_back({SecretText(secure_xstrdup(typed)), code_page_utf8});
  // Every ANSI code page writes ASCII as ASCII: such a text has that one form, and no
  // converter need be opened to learn it.
  if (std::all_of(typed, typed + std::strlen(typed), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return forms;
  int own = locale_code_page();
  auto add = [&](int page) {
    SecretText form = encode_secret_in_code_page(typed, page);
    if (!form) return;
    for (const PassphraseForm& seen : forms)
      if (std::strcmp(seen.bytes.get(), form.get()) == 0) return;
    forms.push_back({std::move(form), page});
  };
  add(own);
  for (int page : ansi_code_pages)
    if (page != own) add(page);
  return forms;
}

bool charset_to_utf8(const char* charset, const char* in, std::size_t length, char* out, std::size_t capacity) {
  Converter c("UTF-8", charset);
  long n = c.ok() && capacity > 0 ? c.run(in, length, out, capacity - 1) : -1;
  if (c.ok()) c.scrub(length);
  if (n < 0) {
    OPENSSL_cleanse(out, capacity);
    if (capacity > 0) out[0] = '\0';
    return false;
  }
  out[n] = '\0';
  return true;
}

std::string blank_terminal_controls(const char* charset, std::string_view text) {
  Converter c("UTF-32LE", charset);
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    char32_t character = 0;
    std::size_t n = c.ok() ? c.next(text.data() + at, text.size() - at, character) : 0;
    if (n == 0) {
      // No character of the set: a terminal may still take 0x80-0x9F as 8-bit C1 controls.
      auto byte = static_cast<unsigned char>(text[at++]);
      out += byte < 0x20 || (byte >= 0x7F && byte <= 0x9F) ? ' ' : static_cast<char>(byte);
      continue;
    }
    if (is_control_character(character)) out += ' ';
    else out.append(text.substr(at, n));
    at += n;
  }
  return out;
}

std::string utf8_to_charset(const char* charset, std::string_view utf8) {
  Converter c(charset, "UTF-8");
  std::string out;
  if (!c.ok() || !convert_to_string(c, utf8, out, "?", one_utf8_character)) return std::string(utf8);
  return out;
}

}  // namespace qvk
