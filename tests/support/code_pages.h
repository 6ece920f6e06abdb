// SPDX-License-Identifier: BSD-2-Clause
// Text in other character sets as the iconv program gives it, and environment variables set
// for one test: the expected bytes come from outside the tool.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qvk::test {

// Passphrases and comments of the code pages that keys from Windows and the handheld use.
struct CodePageCase {
  const char* code_page;
  const char* passphrase;  // UTF-8, as typed here
  const char* comment;
};
inline void PrintTo(const CodePageCase& c, std::ostream* os) { *os << c.code_page; }
inline const CodePageCase code_page_cases[] = {
    {"CP1250", "Zażółć gęślą", "Klucz Łukasza"}, {"CP1251", "пароль Юры", "Ключ Юры"},
    {"CP1252", "Grüße€", "Jürgen's key"},        {"CP1253", "κωδικός", "Κλειδί"},
    {"CP932", "パスワード", "鍵のコメント"},
};


// iconv -f from -t to of the text; nothing when iconv refuses it (a character with no form).
inline std::optional<std::string> iconv_program(const std::string& text, const std::string& from,
                                                const std::string& to) {
  char name[] = "/tmp/qvk-iconv-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ADD_FAILURE() << "no input file for iconv";
    return std::nullopt;
  }
  close(fd);
  std::string command = "iconv -f " + from + " -t " + to + " " + name + " 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  for (std::size_t n; pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  int status = pipe != nullptr ? pclose(pipe) : -1;
  unlink(name);
  if (status != 0) return std::nullopt;
  return out;
}

// The text's bytes in Windows code page cp ("CP1251"), by the iconv program; fails the test
// when it has none there.
inline std::string in_code_page(const std::string& utf8, const std::string& cp) {
  std::optional<std::string> bytes = iconv_program(utf8, "UTF-8", cp);
  EXPECT_TRUE(bytes.has_value()) << "iconv gives no " << cp << " form of " << utf8;
  return bytes.value_or("");
}

// Environment variables set (or, with a null value, unset) for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::vector<std::pair<std::string, const char*>> values) {
    for (auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.push_back({name, old != nullptr ? std::optional<std::string>(old) : std::nullopt});
      if (value != nullptr) setenv(name.c_str(), value, 1);
      else unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Only this locale: LC_ALL as given, the others unset.
inline std::vector<std::pair<std::string, const char*>> only_locale(const char* name) {
  return {{"LC_ALL", name}, {"LC_CTYPE", nullptr}, {"LANG", nullptr}};
}

}  // namespace qvk::test
