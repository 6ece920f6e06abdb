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
#include "app/encoding.h"
#include "app/saving.h"
#include "app/texts.h"
#include "keylib/authfile.h"
#include "keylib/fingerprint.h"
#include "keylib/hostfile.h"
#include "keylib/rsa.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/xmalloc.h"

namespace qvk {

void (*between_halves_hook)() = nullptr;

namespace {

constexpr unsigned generate_bits = 1024;

// Passphrases are wiped and released on every way out; comments are released.
using Passphrase = SecretText;
using Comment = XText;

const char* text_of(const Comment& c) { return c ? c.get() : ""; }

const FrontEnd dialog_ways{};
const FrontEnd* front = &dialog_ways;

// Saves the identity file at identity_path; on failure tells why.
bool save_identity(const char* passphrase, const RsaKey& key, const char* comment) {
  if (identity_save(identity_path, passphrase, key, comment)) return true;
  tell_saving_failed();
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
  int error = errno != 0 ? errno : EIO;
  tell_public_key_not_saved(identity_path, error, true, front->public_key_reason);
  return false;
}

// How a command ends that got nothing from its prompts: as the latest prompt ended, or failed
// when that one was answered (passphrases that differ, a wrong passphrase).
Outcome without_answer() {
  Outcome prompt = prompt_outcome();
  return prompt == Outcome::done ? Outcome::failed : prompt;
}

// Asks for a new passphrase and its confirmation; gives it as it is to be stored. After a
// mismatch, or a passphrase that has no form in the code page it is stored in, asks again when
// retry is set, else gives null; null after Cancel too (see prompt_outcome).
Passphrase ask_new_passphrase_twice(const char16_t* caption, const char16_t* first_prompt, bool retry) {
  if (front->new_passphrase != nullptr) {
    Passphrase given = stored_form(front->new_passphrase);
    if (!given) show_box(texts::passphrase_not_storable, ui::MB_ICONERROR);
    return given;
  }
  for (;;) {
    Passphrase first(ask_passphrase(caption, first_prompt));
    if (!first) return nullptr;
    Passphrase stored = stored_form(first.get());
    const char16_t* refusal = texts::passphrase_not_storable;
    if (stored) {
      Passphrase second(ask_passphrase(caption, texts::same_passphrase_again));
      if (!second) return nullptr;
      if (std::strcmp(first.get(), second.get()) == 0) return stored;
      refusal = texts::passphrases_differ;
    }
    first.reset();
    stored.reset();
    if (refusal == texts::passphrases_differ && !retry && !front->try_again_always)
      refusal = texts::passphrases_differ_final;
    show_box(refusal, ui::MB_ICONERROR);
    if (!retry) return nullptr;
  }
}

// The comment given before the command, or asked; false as ask_text, or when the one given
// cannot be a comment (told as the prompt tells it).
bool ask_comment(const char16_t* caption, const char16_t* prompt, char (&comment)[1024]) {
  if (front->comment == nullptr) return ask_text(caption, prompt, comment) != 0;
  std::u16string text = ansi_to_wide(front->comment);
  const char16_t* refusal = has_control_characters(text.c_str()) ? texts::text_holds_controls
                            : strlcpy(comment, front->comment, sizeof comment) >= sizeof comment
                                ? texts::text_too_long
                            : !storable(text.c_str()) ? texts::text_not_storable
                                                      : nullptr;
  if (refusal == nullptr) return true;
  show_box(refusal, ui::MB_ICONERROR);
  return false;
}

// Generate's questions: the overwrite question, then the passphrase twice and the comment.
// done when all are answered; canceled after No.
Outcome ask_generate_questions(Passphrase& passphrase, char (&comment)[1024]) {
  if (path_exists(identity_path) && !front->overwrite) {
    std::string shown = shown_path(identity_path);
    bool yes = show_box_format(ui::MB_ICONQUESTION | ui::MB_YESNO, texts::already_exists_format, shown.c_str()) ==
               ui::IDYES;
    if (!yes && front->tell_not_overwritten) {
      show_box_format(ui::MB_ICONERROR, texts::not_overwritten_format, shown.c_str());
      return Outcome::failed;
    }
    if (!yes) return Outcome::canceled;
  }
  passphrase = ask_new_passphrase_twice(texts::generate_caption, texts::generate_passphrase,
                                        front->ask_again_after_mismatch);
  if (!passphrase) return without_answer();
  if (!ask_comment(texts::generate_caption, texts::generate_comment, comment)) return without_answer();
  return Outcome::done;
}

// A comment typed, as it is to be stored; the prompt let only storable text through.
std::string stored_comment(const char* typed) {
  Passphrase form = stored_form(typed);
  return form ? form.get() : typed;
}

}  // namespace

void commands_set_front_end(const FrontEnd* front_end) { front = front_end ? front_end : &dialog_ways; }

const FrontEnd& commands_front_end() { return *front; }

Outcome cmd_generate_key() { return cmd_generate_key_bits(generate_bits); }

Outcome cmd_generate_key_bits(unsigned bits, FingerprintHash hash) {
  if (!can_save_there() || !can_save_public_key(front->public_key_reason)) return Outcome::failed;
  Passphrase passphrase;
  char comment[1024];
  if (front->questions_first) {
    if (Outcome asked = ask_generate_questions(passphrase, comment); asked != Outcome::done) return asked;
  }
  random_stir();
  if (front->tell_may_take_long) show_box(texts::may_take_long, ui::MB_ICONWARNING);
  ui::Cursor previous = ui::backend().set_cursor(ui::Cursor::Wait);
  RsaKey priv, pub;
  int generated = rsa_generate_key(priv, pub, bits, [] { ui::backend().still_working(); });
  ui::backend().set_cursor(previous);
  if (!generated) {
    show_box(texts::generation_failed, ui::MB_ICONERROR);
    return Outcome::failed;
  }
  if (front->key_generation_works != nullptr && !front->key_generation_works()) return Outcome::failed;
  if (!front->questions_first) {
    if (Outcome asked = ask_generate_questions(passphrase, comment); asked != Outcome::done) return asked;
  }
  // The prompts took their time: what they found may have changed meanwhile.
  if (!can_save_public_key(front->public_key_reason)) return Outcome::failed;

  std::string stored = stored_comment(comment);
  if (!save_identity(passphrase.get(), priv, stored.c_str())) return Outcome::failed;
  passphrase.reset();
  rsa_clear(priv);
  random_stir();
  show_box_format(ui::MB_ICONINFORMATION, texts::identification_saved_format, shown_path(identity_path).c_str());

  if (!save_public_key(pub, stored.c_str())) return Outcome::failed;
  show_box_format(ui::MB_ICONINFORMATION, texts::public_key_saved_format, shown_path(identity_path).c_str(),
                  BN_num_bits(pub.n.get()), key_fingerprint_text(pub.e.get(), pub.n.get(), hash), comment);
  return Outcome::done;
}

namespace {

// Opens the private half of the file read, trying the empty passphrase before asking, then the
// one typed in each form it may be stored in. Gives the bytes that opened it, with the code page
// to read its comment in, or null after Cancel or a wrong passphrase (both already told).
Passphrase open_private(const IdentityImage& file, RsaKey& key, Comment& comment, int& code_page,
                        const char16_t* caption, const char16_t* prompt) {
  if (between_halves_hook != nullptr) between_halves_hook();
  char* found = nullptr;
  code_page = locale_code_page();
  const char* empty = "";
  if (identity_load_private_forms(file, &empty, 1, key, &found, nullptr)) {
    comment.reset(found);
    return Passphrase(secure_xstrdup(""));
  }
  Passphrase typed(front->passphrase != nullptr ? secure_xstrdup(front->passphrase) : ask_passphrase(caption, prompt));
  if (!typed) return nullptr;
  Passphrase opened = open_with_typed_passphrase(file, typed.get(), key, &found, code_page);
  typed.reset();  // wiped and released before the user is told
  if (!opened) {
    if (front->name_file)
      show_box_format(ui::MB_ICONERROR, texts::file_reason_format, shown_path(identity_path).c_str(),
                      wide_to_utf8(texts::bad_passphrase).c_str());
    else
      show_box(texts::bad_passphrase, ui::MB_ICONERROR);
    return nullptr;
  }
  comment.reset(found);
  return opened;
}

// Reads the identity file, once for the whole command, and takes its public half.
bool read_public_half(IdentityImage& file, RsaKey& pub) {
  NoKey why = read_identity_image(identity_path, file, pub);
  if (why.found()) return true;
  if (front->tell_no_key != nullptr) front->tell_no_key(identity_path, why);
  else show_box_format(ui::MB_ICONERROR, texts::not_a_key_file_format, shown_path(identity_path).c_str());
  return false;
}

// The private half of the identity file at identity_path, read once into file and opened by
// open_private once it is found to be one: done with opened set, or how the command ends.
Outcome open_identity(IdentityImage& file, RsaKey& key, Comment& comment, int& code_page, Passphrase& opened,
                      const char16_t* caption, const char16_t* prompt) {
  {
    RsaKey pub;
    if (!read_public_half(file, pub)) return Outcome::failed;
  }
  opened = open_private(file, key, comment, code_page, caption, prompt);
  return opened ? Outcome::done : without_answer();
}

}  // namespace

Outcome cmd_change_passphrase() {
  RsaKey key;
  Comment comment;
  int code_page = 0;
  IdentityImage file;
  Passphrase opened;
  if (Outcome found = open_identity(file, key, comment, code_page, opened, texts::change_passphrase_caption,
                                    texts::old_passphrase);
      found != Outcome::done)
    return found;
  opened.reset();
  show_box_format(ui::MB_ICONINFORMATION, texts::key_has_comment_format,
                  shown_comment(text_of(comment), code_page).c_str());

  Passphrase fresh =
      ask_new_passphrase_twice(texts::change_passphrase_caption, texts::new_passphrase, /*retry=*/false);
  if (!fresh) return without_answer();
  if (!save_identity(fresh.get(), key, text_of(comment))) return Outcome::failed;
  fresh.reset();
  show_box(texts::saved_with_new_passphrase, ui::MB_ICONINFORMATION);
  return Outcome::done;
}

Outcome cmd_change_comment() {
  IdentityImage file;
  RsaKey pub;
  if (!read_public_half(file, pub)) return Outcome::failed;
  // Before the passphrase is asked: a public key file that cannot be written stops the
  // command with the identity file as it was.
  if (!can_save_there() || !can_save_public_key(front->public_key_reason)) return Outcome::failed;
  RsaKey key;
  Comment old_comment;
  int code_page = 0;
  Passphrase passphrase =
      open_private(file, key, old_comment, code_page, texts::change_comment_caption, texts::passphrase);
  if (!passphrase) return without_answer();
  // Shown before the new comment is asked; a comment given beforehand is told once it is saved.
  bool given = front->comment != nullptr;
  if (!given)
    show_box_format(ui::MB_ICONINFORMATION, texts::key_now_has_comment_format,
                    shown_comment(text_of(old_comment), code_page).c_str());

  char comment[1024];
  if (!ask_comment(texts::change_comment_caption, texts::new_comment, comment)) return without_answer();
  if (!can_save_public_key(front->public_key_reason)) return Outcome::failed;
  std::string stored = stored_comment(comment);
  if (!save_identity(passphrase.get(), key, stored.c_str())) return Outcome::failed;
  passphrase.reset();
  rsa_clear(key);
  if (given)
    show_box_format(ui::MB_ICONINFORMATION, texts::key_now_has_comment_format, shown_comment(comment, code_page).c_str());

  if (!save_public_key(pub, stored.c_str())) return Outcome::failed;
  show_box(texts::comment_changed, ui::MB_ICONINFORMATION);
  return Outcome::done;
}

Outcome cmd_check_passphrase() {
  RsaKey key;
  Comment comment;
  int code_page = 0;
  IdentityImage file;
  Passphrase opened;
  if (Outcome found = open_identity(file, key, comment, code_page, opened, texts::check_caption, texts::passphrase);
      found != Outcome::done)
    return found;
  rsa_clear(key);
  // The empty passphrase is tried before any is asked: only a file without one opens with it.
  show_box_format(ui::MB_ICONINFORMATION, opened.get()[0] == '\0' ? texts::no_passphrase_format
                                                                  : texts::passphrase_opens_format,
                  shown_path(identity_path).c_str());
  return Outcome::done;
}

Outcome cmd_show_fingerprint() {
  // A comment from a file is shown on its line: its line breaks and controls as spaces.
  int code_page = locale_code_page();
  auto show = [code_page](const BIGNUM* e, const BIGNUM* n, const char* comment) {
    show_box_format(ui::MB_ICONINFORMATION, texts::fingerprint_format, BN_num_bits(n), key_fingerprint_text(e, n),
                    comment ? shown_comment(comment, code_page).c_str() : texts::no_comment);
  };
  bool shown = false;
  KeyFileVisitor visit{.identity = [&](const RsaKey& key, const char* comment, const IdentityLock*) {
                         shown = true;
                         show(key.e.get(), key.n.get(), comment);
                       },
                       .line = [&](const KeyLine& line) {
                         shown = true;
                         show(line.e, line.n, line.comment != nullptr ? line.comment : line.host);
                       }};
  // Keys shown before a failed read stand.
  if (read_key_file(identity_path, visit).found() || shown) return Outcome::done;
  show_box_format(ui::MB_ICONERROR, texts::not_a_key_file_format, shown_path(identity_path).c_str());
  return Outcome::failed;
}

}  // namespace qvk
