// SPDX-License-Identifier: BSD-2-Clause
// Writes the seed files under fuzz/corpus/: identity files with ciphers 0, 3 and 6 built
// from the documented layout, key line files, settings files and their lines. The output
// depends on nothing but this file, so running it again changes nothing.
//   make_fuzz_corpus fuzz/corpus
#include <openssl/bn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "keylib/hostfile.h"
#include "keylib/support.h"
#include "settings/settings.h"
#include "support/identity_reference.h"

using namespace qvk;

namespace {

namespace fs = std::filesystem;

void put(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

std::string text(const test::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string identity(int cipher, const std::string& passphrase, const std::string& comment) {
  return text(test::identity_file(cipher, passphrase, test::fixed_key(), comment));
}

std::string key_line(const RsaKey& key, const char* comment) {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&data, &size);
  write_public_key_line(out, key.e.get(), key.n.get(), comment);
  std::fclose(out);
  std::string line(data, size);
  std::free(data);
  return line;
}

// The line as the settings parser gets it: UTF-16 units, low byte first.
std::string utf16le(const std::u16string& line) {
  std::string out;
  for (char16_t unit : line) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  const std::string phrase = fuzz::seed_passphrase;

  put(root / "identity_public/cipher0", identity(0, "", "user@host"));
  put(root / "identity_public/cipher0_no_comment", identity(0, "", ""));
  put(root / "identity_public/cipher3", identity(3, phrase, "user@host"));
  put(root / "identity_public/cipher6", identity(6, phrase, "user@host"));

  put(root / "identity_private/cipher0", identity(0, "", "user@host"));
  put(root / "identity_private/cipher3_empty", identity(3, "", "user@host"));
  put(root / "identity_private/cipher3_passphrase", identity(3, phrase, "user@host"));
  put(root / "identity_private/cipher6_empty", identity(6, "", "user@host"));
  put(root / "identity_private/cipher6_passphrase", identity(6, phrase, "user@host"));

  const RsaKey key = test::fixed_key();
  std::string line = key_line(key, "user@host");
  std::string bare = line.substr(0, line.rfind(' '));
  put(root / "key_lines/one.pub", line);
  put(root / "key_lines/mixed.pub", "# a comment line\n\n \t \n  " + line + "from=\"a b\",no-pty " + bare + "\n" +
                                        bare + " \n0 " + line + "from=\"unterminated " + bare + "\n" + bare);
  // Past the reader's 16 KiB line buffer: the line is skipped, the next one still read.
  put(root / "key_lines/long_line.pub", std::string(16400, 'x') + "\n" + line);
  // Copied from Windows: CRLF line ends, and the last line without one.
  std::string crlf;
  for (char c : "# from a Windows machine\n" + line + "from=\"a b\" " + bare + "\n" + bare + " no line feed")
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  put(root / "key_lines/crlf.pub", crlf);
  // Key lines of exactly 16383 bytes with the line feed (read) and 16384 (too long), blanks in front; within
  // the 40000 bytes tools/fuzz gives an input.
  auto padded = [&](std::size_t length) { return std::string(length - bare.size(), ' ') + bare; };
  put(root / "key_lines/limit_lines.pub", padded(16382) + "\r\n" + padded(16383) + "\n" + bare);

  const std::u16string lines[] = {
      u"# IdentityFile\t\t\tname_of_your_default_identity_file\n",
      u"ConfigFolder       /home/me/keys\n",
      u"ConfigFile         config\n",
      u"IdentityFile       identity\n",
      u"KnownHostsFile     known_hosts\n",
      u"AutomaticallyHide  true\n",
      u"RecentHost         host.example\ttrue\n",
      u"ConfigFolder\t/home/j\u00fcrgen/\u9375 \U0001F511\r\n",
  };
  int k = 0;
  for (const std::u16string& l : lines) put(root / ("settings_line/line" + std::to_string(k++)), utf16le(l));

  const fs::path folder = root / "settings_file";
  fs::create_directories(folder);
  settings_set_program_path((folder / "qv-keygen").string());
  settings_set_config_home(fs::absolute(folder).string());
  settings_reset();
  settings_choose_file();
  settings_write();
  fs::rename(folder / "Quorvane" / "Quorvane.ini", folder / "fresh.ini");
  fs::remove(folder / "Quorvane");
  put(folder / "filled.ini",
      "RecentHost         beta\ttrue\nRecentHost         alpha\tfalse\nRecentHost\n"
      "ConfigFolder       /My Documents\nConfigFile         cfg\nIdentityFile       id\n"
      "KnownHostsFile     kh\nAutomaticallyHide  true\n");
  // A line longer than the reader's 1023-unit pieces, a surrogate pair across the cut.
  put(folder / "long_line.ini", "ConfigFolder " + std::string(1009, 'a') + "\xf0\x9f\x94\x91\nIdentityFile id\n");
  put(folder / "crlf_utf8.ini", "ConfigFolder \t/home/j\xc3\xbcrgen/\xe9\x8d\xb5\r\nIdentityFile id \xf0\x9f\x94\x91\r\n");
  return 0;
}
