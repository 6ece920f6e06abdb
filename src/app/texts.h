// SPDX-License-Identifier: BSD-2-Clause
// Every fixed text of the front end, in one place. UTF-16 texts are shown as they stand;
// the 8-bit formats are composed into a message (show_box_format) and take 8-bit arguments.
#pragma once

namespace qvk::texts {

inline constexpr char16_t caption[] = u"QV-keygen";

// Start-up and main dialog.
inline constexpr char16_t rsa_alive_failed[] = u"rsa_alive() failed.";
inline constexpr char16_t specify_identity_file[] = u"Please specify \"Identity file\".";
inline constexpr char16_t path_too_long[] = u"The path is too long.";
inline constexpr char16_t open_title[] = u"Open: Config File";
inline constexpr char16_t open_filter_name[] = u"All Files";
inline constexpr char16_t open_filter_pattern[] = u"*";
// A path that no one user may act on, told by the commands that only read it.
inline constexpr char path_refused_format[] = "%s: %s.";

// Prompts.
inline constexpr char16_t canceled_by_user[] = u"Canceled by user.";
inline constexpr char16_t text_too_long[] = u"The text is too long.";
inline constexpr char16_t text_holds_controls[] = u"The text holds control characters.";
// Only where the terminal program is told to store new texts in a code page (--encoding).
inline constexpr char16_t text_not_storable[] = u"The text cannot be written in the chosen encoding.";
inline constexpr char16_t passphrase_not_storable[] = u"The passphrase cannot be written in the chosen encoding.";
inline constexpr char16_t same_passphrase_again[] = u"Same passphrase again:";

// Generate new key.
inline constexpr char16_t generate_caption[] = u"QV-keygen: Generating new key";
inline constexpr char16_t generate_passphrase[] = u"Passphrase\n(empty for no passphrase):";
inline constexpr char16_t generate_comment[] = u"Comment:";
inline constexpr char16_t may_take_long[] = u"This may take a long time.\nIt depends on your device.";
inline constexpr char16_t generation_failed[] = u"rsa_generate_key: key generation failed.";
inline constexpr char16_t passphrases_differ[] = u"Passphrases do not match.\nTry again";
// Where the command ends after it, not asking again.
inline constexpr char16_t passphrases_differ_final[] = u"Passphrases do not match.";
inline constexpr char already_exists_format[] = "%s already exists.\nOverwrite?";
// The terminal program without a terminal to ask the question on.
inline constexpr char not_overwritten_format[] = "%s: already exists; not overwritten (use --force)";
inline constexpr char saving_failed_format[] = "Saving the key failed: %s: %s.";
// The same where messages begin with the file's name (FrontEnd::name_file).
inline constexpr char saving_failed_named_format[] = "%s: Saving the key failed: %s.";
// The reason given when a FIFO, socket or device is where a key would be saved.
inline constexpr char not_a_regular_file[] = "not a regular file";
inline constexpr char identification_saved_format[] = "Your identification has been saved in %s.";
inline constexpr char public_key_not_saved_format[] = "Could not save your public key in %s";
inline constexpr char public_key_not_saved_named_format[] = "%s: Could not save your public key";
// After the identity file was saved: that text (with its reason), the identity file and the
// public key file as words for a shell.
inline constexpr char public_key_remake_format[] =
    "%s\nYour identification is saved; to make the public key file again, run:\nqv-keygen-cli public %s > %s";
inline constexpr char public_key_saved_format[] =
    "Your public key has been saved in %s.\nThe key fingerprint is:\n%d %s %s";
inline constexpr char public_key_suffix[] = ".pub";
// Generate and Change comment, before anything is asked: the .pub is not the acting user's.
inline constexpr char public_key_foreign_format[] = "%s belongs to another user.";
inline constexpr char public_key_foreign_named_format[] = "%s: belongs to another user";
// The public key line, written in three pieces: bits, exponent, modulus and comment.
inline constexpr char public_line_bits_format[] = "%d ";
inline constexpr char public_line_exponent_format[] = "%s ";
inline constexpr char public_line_modulus_format[] = "%s %s\n";

// Change passphrase.
inline constexpr char16_t change_passphrase_caption[] = u"QV-keygen: Changing passphrase";
inline constexpr char16_t old_passphrase[] = u"Old passphrase:";
inline constexpr char16_t new_passphrase[] = u"New passphrase\n(empty for no passphrase):";
inline constexpr char16_t bad_passphrase[] = u"Bad passphrase.";
inline constexpr char16_t saved_with_new_passphrase[] = u"Your identification has been saved with the new passphrase.";
inline constexpr char not_a_key_file_format[] = "%s is not a valid key file.";
inline constexpr char key_has_comment_format[] = "Key has comment '%s'";

// Change comment.
inline constexpr char16_t change_comment_caption[] = u"QV-keygen: Changing comment";
inline constexpr char16_t passphrase[] = u"Passphrase:";
inline constexpr char16_t new_comment[] = u"New comment:";
inline constexpr char16_t comment_changed[] = u"The comment in your key file has been changed.";
inline constexpr char key_now_has_comment_format[] = "Key now has comment '%s'";

// The terminal program's check of a passphrase.
inline constexpr char16_t check_caption[] = u"QV-keygen: Checking passphrase";
inline constexpr char passphrase_opens_format[] = "The passphrase opens %s.";
inline constexpr char no_passphrase_format[] = "%s has no passphrase.";

// Show fingerprint.
inline constexpr char fingerprint_format[] = "%d\n%s\n%s";
inline constexpr char no_comment[] = "no comment";
// A report to the report window (log_error): its %s takes UTF-16 text.
inline constexpr char line_too_long_format[] = "line %d too long: %.40s...";

// A message about a file that begins with its name (FrontEnd::name_file; the terminal program's
// reasons, cli/messages.h): the path and the reason, as other tools say it.
inline constexpr char file_reason_format[] = "%s: %s";

}  // namespace qvk::texts
