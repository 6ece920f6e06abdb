// SPDX-License-Identifier: BSD-2-Clause
// Writes the seed files under fuzz/corpus/: identity files with ciphers 0, 3 and 6 built
// from the documented layout, key line files, settings files and their lines, and the audit's
// lists and hex moduli. The output
// depends on nothing but this file, so running it again changes nothing.
//   make_fuzz_corpus fuzz/corpus
#include <openssl/bn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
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

std::string hex_of(const BIGNUM* n) {
  char* hex = BN_bn2hex(n);
  std::string text(hex);
  OPENSSL_free(hex);
  return text;
}

// The blocklist target's input: a mode byte (1: sort the records), the hash to look up, the file.
std::string blocklist_input(bool sorted, const std::string& key, const std::string& file) {
  return std::string(1, sorted ? '\1' : '\0') + key.substr(0, 15) + file;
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

  // The audit's lists: known primes (products in hexadecimal), blocklists, their names' file.
  const std::string n = hex_of(key.n.get());
  put(root / "known_primes/list.txt", "# products of known primes\n" + n + "\n\n# lower case, CRLF\r\nc5\r\n" + n + " \t\n");
  put(root / "known_primes/bad_line.txt", "ff\n0x" + n + "\n-3\n1\n");
  std::mt19937 random(35);
  auto records = [&](std::size_t count) {
    std::string file;
    for (std::size_t i = 0; i < count * 16; ++i) file += static_cast<char>(random());
    return file;
  };
  put(root / "blocklist/three", blocklist_input(true, "", std::string(15, '\0')) + records(3));
  // Three blocks and some, looked up by one of its records (sorted: somewhere in the file).
  std::string many = records(800);
  put(root / "blocklist/blocks", blocklist_input(true, many.substr(16 * 300), many));
  // The second block's first record below the first block's: refused.
  std::string unordered = std::string(16, '\x80') + records(255) + std::string(16, '\x01') + records(5);
  put(root / "blocklist/unordered", blocklist_input(false, unordered, unordered));
  put(root / "blocklist/odd_size", blocklist_input(false, "", records(2) + "x"));

  put(root / "hex_moduli/mixed.txt", "# moduli\n" + n + "\n  0x" + n + " \t\r\n\nabcdef0123\nnot hex\n0x\n" +
                                          std::string("12\0" "34\n", 6) + "0X1f");
  // Lines of 16383 bytes with the line feed (read) and 16384 (too long); within the 40000 bytes
  // tools/fuzz gives an input.
  put(root / "hex_moduli/limit_lines.txt", std::string(16382, 'f') + "\n" + std::string(16383, 'e') + "\nc5\n");

  put(root / "list_names/badkeysdata.json",
      R"({"blocklists": [{"id": 1, "name": "debianssl", "url": "https://example.org/"}, {"id": 7, "name": "keypair"}],)"
      "\n" R"( "bldate": "2024-01-01", "blsha256": "00"})");
  put(root / "list_names/odd_ids.json",
      R"({"blocklists": [{"id": 263, "name": "wrapped"}, {"id": -1, "name": "negative"}, {"id": 3.0, "name": "float"},)"
      R"( {"id": 4, "name": 4}, [{"id": 5, "name": "nested"}], {"id": 6, "name": "caf\u00e9 \ud83d\udd11"}]})");
  return 0;
}
