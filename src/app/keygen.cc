#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>

#include "app/commands.h"
#include "app/dialogs.h"
#include "app/texts.h"
#include "keylib/authfile.h"
#include "keylib/fingerprint.h"
#include "keylib/hostfile.h"
#include "keylib/rsa.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/xmalloc.h"

namespace qvk {
namespace {

constexpr unsigned generate_bits = 1024;

// Passphrases are wiped and released on every way out; comments are released.
using Passphrase = SecretText;
using Comment = XText;

const char* text_of(const Comment& c) { return c ? c.get() : ""; }

// Saves the identity file at identity_path; on failure tells why, in the system's words.
bool save_identity(const char* passphrase, const RsaKey& key, const char* comment) {
  if (identity_save(identity_path, passphrase, key, comment)) return true;
  char error[1024];
  wide_to_ansi(error, sizeof error, last_error_text());
  show_box_format(ui::MB_ICONERROR, texts::saving_failed_format, identity_path, error);
  return false;
}

// Any entry at the path, a folder or a dangling link included.
bool path_exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// Writes the one-line public key file beside the identity file, leaving its path in
// identity_path. A line not written whole is a failure, told like one that cannot be created.
bool save_public_key(const RsaKey& key, const char* comment) {
  strlcat(identity_path, texts::public_key_suffix, identity_path_size);
  std::FILE* file = std::fopen(identity_path, "wb");
  bool saved = file != nullptr;
  if (file != nullptr) {
    saved = write_public_key_line(file, key.e.get(), key.n.get(), comment) == 1;
    saved = std::fclose(file) == 0 && saved;
  }
  if (!saved) show_box_format(ui::MB_ICONERROR, texts::public_key_not_saved_format, identity_path);
  return saved;
}

// Asks for a new passphrase and its confirmation. After a mismatch, asks both again when
// retry is set, else gives null; null after Cancel too.
Passphrase ask_new_passphrase_twice(const char16_t* caption, const char16_t* first_prompt, bool retry) {
  for (;;) {
    Passphrase first(ask_passphrase(caption, first_prompt));
    if (!first) return nullptr;
    Passphrase second(ask_passphrase(caption, texts::same_passphrase_again));
    if (!second) return nullptr;
    if (std::strcmp(first.get(), second.get()) == 0) return first;
    first.reset();
    second.reset();
    show_box(texts::passphrases_differ, ui::MB_ICONERROR);
    if (!retry) return nullptr;
  }
}

}  // namespace

void cmd_generate_key() {
  random_stir();
  show_box(texts::may_take_long, ui::MB_ICONWARNING);
  ui::Cursor previous = ui::backend().set_cursor(ui::Cursor::Wait);
  RsaKey priv, pub;
  int generated = rsa_generate_key(priv, pub, generate_bits);
  ui::backend().set_cursor(previous);
  if (!generated) {
    show_box(texts::generation_failed, ui::MB_ICONERROR);
    return;
  }
  if (path_exists(identity_path) &&
      show_box_format(ui::MB_ICONQUESTION | ui::MB_YESNO, texts::already_exists_format, identity_path) !=
          ui::IDYES)
    return;

  Passphrase passphrase =
      ask_new_passphrase_twice(texts::generate_caption, texts::generate_passphrase, /*retry=*/true);
  if (!passphrase) return;
  char comment[1024];
  if (!ask_text(texts::generate_caption, texts::generate_comment, comment)) return;

  if (!save_identity(passphrase.get(), priv, comment)) return;
  passphrase.reset();
  rsa_clear(priv);
  random_stir();
  show_box_format(ui::MB_ICONINFORMATION, texts::identification_saved_format, identity_path);

  if (!save_public_key(pub, comment)) return;
  show_box_format(ui::MB_ICONINFORMATION, texts::public_key_saved_format, identity_path, BN_num_bits(pub.n.get()),
                  key_fingerprint_text(pub.e.get(), pub.n.get()), comment);
}

namespace {

// Opens the private half, trying the empty passphrase before asking. Gives the passphrase
// that opened it, or null after Cancel or a wrong passphrase (both already told).
Passphrase open_private(RsaKey& key, Comment& comment, const char16_t* caption, const char16_t* prompt) {
  char* found = nullptr;
  if (identity_load_private(identity_path, "", key, &found)) {
    comment.reset(found);
    return Passphrase(xstrdup(""));
  }
  Passphrase typed(ask_passphrase(caption, prompt));
  if (!typed) return nullptr;
  if (!identity_load_private(identity_path, typed.get(), key, &found)) {
    typed.reset();  // wiped and released before the user is told
    show_box(texts::bad_passphrase, ui::MB_ICONERROR);
    return nullptr;
  }
  comment.reset(found);
  return typed;
}

bool is_identity_file(RsaKey& pub) {
  if (identity_load_public(identity_path, pub, nullptr)) return true;
  show_box_format(ui::MB_ICONERROR, texts::not_a_key_file_format, identity_path);
  return false;
}

}  // namespace

void cmd_change_passphrase() {
  {
    RsaKey pub;
    if (!is_identity_file(pub)) return;
  }
  RsaKey key;
  Comment comment;
  if (!open_private(key, comment, texts::change_passphrase_caption, texts::old_passphrase)) return;
  show_box_format(ui::MB_ICONINFORMATION, texts::key_has_comment_format, text_of(comment));

  Passphrase fresh =
      ask_new_passphrase_twice(texts::change_passphrase_caption, texts::new_passphrase, /*retry=*/false);
  if (!fresh) return;
  if (!save_identity(fresh.get(), key, text_of(comment))) return;
  fresh.reset();
  show_box(texts::saved_with_new_passphrase, ui::MB_ICONINFORMATION);
}

void cmd_change_comment() {
  RsaKey pub;
  if (!is_identity_file(pub)) return;
  RsaKey key;
  Comment old_comment;
  Passphrase passphrase = open_private(key, old_comment, texts::change_comment_caption, texts::passphrase);
  if (!passphrase) return;
  show_box_format(ui::MB_ICONINFORMATION, texts::key_now_has_comment_format, text_of(old_comment));

  char comment[1024];
  if (!ask_text(texts::change_comment_caption, texts::new_comment, comment)) return;
  if (!save_identity(passphrase.get(), key, comment)) return;
  passphrase.reset();
  rsa_clear(key);

  if (save_public_key(pub, comment)) show_box(texts::comment_changed, ui::MB_ICONINFORMATION);
}

long narrow_strtol(const char* text, char** end, int base) {
  std::u16string wide = ansi_to_wide(text);
  std::wstring units(wide.begin(), wide.end());
  wchar_t* stop = nullptr;
  long value = std::wcstol(units.c_str(), &stop, base);
  *end = const_cast<char*>(text) + (stop - units.c_str());
  return value;
}

bool for_each_key_line(std::FILE* file, const KeyLineVisitor& visit) {
  char line[16384];
  int line_number = 1;
  bool skipping = false;
  bool found = false;
  BignumPtr e = bn_new(), n = bn_new();
  while (std::fgets(line, sizeof line, file) != nullptr) {
    std::size_t length = std::strlen(line);
    if (length == 0) {
      // A zero byte first: nothing can be read of this line, and whether it ended is unknown.
      ++line_number;
      skipping = false;
      continue;
    }
    if (line[length - 1] != '\n') {
      log_error(texts::line_too_long_format, line_number, ansi_to_wide(line).c_str());
      skipping = true;
      continue;
    }
    ++line_number;
    if (skipping) {
      skipping = false;
      continue;
    }
    line[length - 1] = '\0';
    char* cp = line;
    while (*cp == ' ' || *cp == '\t') ++cp;
    if (*cp == '\0' || *cp == '#') continue;

    const char* leading_field = nullptr;
    char* end = nullptr;
    if (narrow_strtol(cp, &end, 10) == 0 || (*end != ' ' && *end != '\t')) {
      leading_field = cp;
      bool quoted = false;
      for (; *cp && (quoted || (*cp != ' ' && *cp != '\t')); ++cp) {
        if (cp[0] == '\\' && cp[1] == '"') ++cp;
        else if (*cp == '"') quoted = !quoted;
      }
      if (*cp == '\0') continue;
      *cp++ = '\0';
    }
    std::uint32_t bits = 0;
    if (!read_public_key_line(&cp, &bits, e.get(), n.get())) continue;
    found = true;
    visit(e.get(), n.get(), *cp ? cp : leading_field ? leading_field : texts::no_comment);
  }
  return found;
}

void cmd_show_fingerprint() {
  auto show = [](const BIGNUM* e, const BIGNUM* n, const char* comment) {
    show_box_format(ui::MB_ICONINFORMATION, texts::fingerprint_format, BN_num_bits(n), key_fingerprint_text(e, n),
                    comment);
  };
  {
    RsaKey key;
    char* found = nullptr;
    if (identity_load_public(identity_path, key, &found)) {
      Comment comment(found);
      show(key.e.get(), key.n.get(), text_of(comment));
      return;
    }
  }
  bool found = false;
  if (std::FILE* file = std::fopen(identity_path, "r")) {
    found = for_each_key_line(file, show);
    std::fclose(file);
  }
  if (!found) show_box_format(ui::MB_ICONERROR, texts::not_a_key_file_format, identity_path);
}

}  // namespace qvk
