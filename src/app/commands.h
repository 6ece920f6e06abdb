// SPDX-License-Identifier: BSD-2-Clause
// The four commands of the main dialog. Each works on identity_path, talks to the user itself
// and tells how it ended.
#pragma once

#include <openssl/bn.h>

#include <cstdio>
#include <functional>

#include "keylib/fingerprint.h"
#include "keylib/key_file.h"

namespace qvk {

enum class Outcome {
  done,      // ended with its result
  failed,    // ended with an error, or found its input at an end
  canceled,  // the user said no or canceled a prompt
};

// What a front end changes in the commands; the dialog's ways as they stand.
struct FrontEnd {
  // Generate asks the overwrite question, both passphrases and the comment before it makes the
  // key, not after: a script's answers then meet their questions, and No costs no key.
  bool questions_first = false;
  // Generate asks both passphrases again after a mismatch; false ends it (input from a pipe).
  bool ask_again_after_mismatch = true;
  // "Could not save your public key in %s" gets the system's reason appended.
  bool public_key_reason = false;
  // Tells why the file at path, just found to be no identity file, holds none; null: "%s is
  // not a valid key file.".
  void (*tell_no_key)(const char* path, const NoKey& why) = nullptr;
  // Asked once the new key is made, before anything is saved: whether key generation works
  // (the start-up self-test, run meanwhile); false, already told, ends the command. Null: the
  // dialog's self-test passed before it opened.
  bool (*key_generation_works)() = nullptr;
  // Generate tells first that making a key may take long (the dialog's note before its wait
  // cursor).
  bool tell_may_take_long = true;
  // "Passphrases do not match." ends with "Try again" also where the command then ends.
  bool try_again_always = true;
  // Answers given before the command: what is set here is never asked. The current
  // passphrase, the new one (as typed, before its stored form is made) and the new comment.
  const char* passphrase = nullptr;
  const char* new_passphrase = nullptr;
  const char* comment = nullptr;
  // An existing file is replaced without asking.
  bool overwrite = false;
  // Where no one sees the overwrite question (a script's answer), anything but Yes is told:
  // "FILE: already exists; not overwritten (use --force)".
  bool tell_not_overwritten = false;
  // Messages about the identity file that do not name it begin with its name ("FILE: Bad
  // passphrase."), so that one of many files can be told apart.
  bool name_file = false;
};
// Null restores the dialog's ways.
void commands_set_front_end(const FrontEnd* front_end);
// The ways in force.
const FrontEnd& commands_front_end();

// For tests: called by Change passphrase and Change comment once they have the identity file's
// public half, before they take its private half; null outside tests.
extern void (*between_halves_hook)();

Outcome cmd_generate_key();
// Generate new key with a key of that many bits, its fingerprint told by that hash; the
// dialog's command makes 1024 and tells MD5.
Outcome cmd_generate_key_bits(unsigned bits, FingerprintHash hash = FingerprintHash::md5);
Outcome cmd_change_passphrase();
Outcome cmd_change_comment();
Outcome cmd_show_fingerprint();
// Tells whether the passphrase opens the identity file; changes nothing. done when it opens it
// (or no passphrase is needed), failed otherwise.
Outcome cmd_check_passphrase();

}  // namespace qvk
