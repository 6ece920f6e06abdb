// SPDX-License-Identifier: BSD-2-Clause
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

#include "app/commands.h"
#include "app/dialogs.h"
#include "app/texts.h"
#include "keylib/authfile.h"
#include "keylib/fingerprint.h"
#include "keylib/hostfile.h"
#include "keylib/rsa.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/xmalloc.h"

namespace qvk {
namespace {

constexpr unsigned generate_bits = 1024;
// The original read key lines into 16384 bytes: 16382, the line feed and the terminator.
constexpr std::size_t key_line_max = 16382;

// Passphrases are wiped and released on every way out; comments are released.
using Passphrase = SecretText;
using Comment = XText;

const char* text_of(const Comment& c) { return c ? c.get() : ""; }

// Tells that saving at identity_path failed, in the system's words for errno.
void tell_saving_failed(const char* reason = nullptr) {
  char error[1024];
  if (reason == nullptr) wide_to_ansi(error, sizeof error, last_error_text());
  show_box_format(ui::MB_ICONERROR, texts::saving_failed_format, identity_path, reason ? reason : error);
}

// Saves the identity file at identity_path; on failure tells why.
bool save_identity(const char* passphrase, const RsaKey& key, const char* comment) {
  if (identity_save(identity_path, passphrase, key, comment)) return true;
  tell_saving_failed();
  return false;
}

// Whether a save could replace what is at identity_path, asked before a key is made: a
// folder, FIFO, socket or device there (a link followed) is told as the save would tell it.
bool can_save_there() {
  struct stat st;
  if (stat(identity_path, &st) != 0 || S_ISREG(st.st_mode)) return true;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    tell_saving_failed();
  } else {
    tell_saving_failed(texts::not_a_regular_file);
  }
  return false;
}

// Any entry at the path, a folder or a dangling link included.
bool path_exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// Saves the one-line public key file beside the identity file, leaving its path in
// identity_path. A line not saved whole is a failure, told like one that cannot be created.
bool save_public_key(const RsaKey& key, const char* comment) {
  strlcat(identity_path, texts::public_key_suffix, identity_path_size);
  if (public_key_save(identity_path, key.e.get(), key.n.get(), comment)) return true;
  show_box_format(ui::MB_ICONERROR, texts::public_key_not_saved_format, identity_path);
  return false;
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

void cmd_generate_key() { cmd_generate_key_bits(generate_bits); }

void cmd_generate_key_bits(unsigned bits) {
  if (!can_save_there()) return;
  random_stir();
  show_box(texts::may_take_long, ui::MB_ICONWARNING);
  ui::Cursor previous = ui::backend().set_cursor(ui::Cursor::Wait);
  RsaKey priv, pub;
  int generated = rsa_generate_key(priv, pub, bits);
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
    return Passphrase(secure_xstrdup(""));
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
  // wcstol reads blanks, a sign and digits, and stops at the first other character: only
  // that much of the text is converted, not a whole key line. A non-ASCII byte may start a
  // blank of the wide functions, so the leading run takes those too.
  const char* read = text;
  bool ascii = true;
  for (;; ++read) {
    if (static_cast<unsigned char>(*read) >= 0x80) ascii = false;
    else if (*read != ' ' && (*read < '\t' || *read > '\r')) break;
  }
  if (*read == '+' || *read == '-') ++read;
  while ((*read >= '0' && *read <= '9') || (base != 10 && std::isalnum(static_cast<unsigned char>(*read)))) ++read;
  // On ASCII text the wide reading and the narrow one agree; a key line takes this way.
  if (ascii) return std::strtol(text, end, base);
  std::u16string wide = ansi_to_wide(std::string(text, static_cast<std::size_t>(read - text)).c_str());
  std::wstring units(wide.begin(), wide.end());
  wchar_t* stop = nullptr;
  long value = std::wcstol(units.c_str(), &stop, base);
  *end = const_cast<char*>(text) + (stop - units.c_str());
  return value;
}

bool for_each_key_line(std::FILE* file, const KeyLineVisitor& visit) {
  TextLines lines(file, key_line_max, TextLines::Zero::ends_text);
  std::string text;
  int line_number = 0;
  bool found = false;
  BignumPtr e = bn_new(), n = bn_new();
  for (TextLines::Result result; (result = lines.next(text)) != TextLines::end;) {
    ++line_number;
    if (result == TextLines::too_long) {
      log_error(texts::line_too_long_format, line_number, ansi_to_wide(text.c_str()).c_str());
      continue;
    }
    char* cp = text.data();  // a zero byte ends what can be read of the line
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
  // A comment from a file is shown on its line: its line breaks and controls as spaces.
  auto show = [](const BIGNUM* e, const BIGNUM* n, const char* comment) {
    show_box_format(ui::MB_ICONINFORMATION, texts::fingerprint_format, BN_num_bits(n), key_fingerprint_text(e, n),
                    blank_control_characters(comment).c_str());
  };
  {
    RsaKey key;
    char* found = nullptr;
    if (identity_load_public(identity_path, key, &found)) {
      Comment comment(found);
      show(key.e.get(), key.n.get(), text_of(comment));
      return;
    }
    // An identity file too large to be one is no file of key lines to read through either.
    if (errno == EFBIG) {
      show_box_format(ui::MB_ICONERROR, texts::not_a_key_file_format, identity_path);
      return;
    }
  }
  bool found = false;
  if (std::FILE* file = open_regular_stream(identity_path)) {
    found = for_each_key_line(file, show);
    std::fclose(file);
  }
  if (!found) show_box_format(ui::MB_ICONERROR, texts::not_a_key_file_format, identity_path);
}

}  // namespace qvk
