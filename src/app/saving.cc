// SPDX-License-Identifier: BSD-2-Clause
#include "app/saving.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/dialogs.h"
#include "app/encoding.h"
#include "app/texts.h"
#include "platform/text.h"
#include "platform/xmalloc.h"

namespace qvk {
namespace {

// Why a save at path cannot work, found before anything changes: 0 when it may, else an
// errno value, or -1 for what is no regular file (a link followed). The folder that would
// receive the file must take a new one; with writable_file, an existing file must be
// writable too, as the public key file was when it was written in place.
int save_obstacle(const char* path, bool writable_file) {
  struct stat st;
  std::string folder;
  if (stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return -1;
    if (writable_file && faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) return errno;
    // Only to look: the save itself leaves the links to the kernel.
    if (char* real = realpath(path, nullptr)) {
      folder = real;
      std::free(real);
    }
  } else if (errno != ENOENT) {
    return errno;  // a folder on the way this user may not search, a loop of links, ...
  }
  if (folder.empty()) folder = path;
  std::size_t slash = folder.rfind('/');
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

// A path for the user to paste into a shell as one word.
std::string shell_word(const std::string& path) {
  std::string word = path.starts_with("-") ? "./" + path : path;
  if (!word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./+-,:@%=") ==
                           std::string::npos)
    return word;
  // A path with controls is written as $'...' with them as \xHH: exact for the shell, and
  // nothing in it reaches the terminal as a control.
  std::string escaped = escaped_controls(word);
  if (escaped != word) {
    std::string quoted = "$'";
    for (char c : escaped) quoted += c == '\'' ? std::string("\\'") : std::string(1, c);
    return quoted + "'";
  }
  return single_quoted(word);
}

}  // namespace

// Tells that saving at identity_path failed, in the system's words for errno.
void tell_saving_failed(const char* reason) {
  char error[1024];
  if (reason == nullptr) wide_to_ansi(error, sizeof error, last_error_text());
  show_box_format(ui::MB_ICONERROR,
                  commands_front_end().name_file ? texts::saving_failed_named_format : texts::saving_failed_format,
                  shown_path(identity_path).c_str(), reason ? reason : error);
}

// Whether a save could replace what is at identity_path, asked before a key is made or a
// file changed; what stands in the way is told as the save would tell it.
bool can_save_there() {
  int obstacle = save_obstacle(identity_path, false);
  if (obstacle == 0) return true;
  if (obstacle > 0) {
    errno = obstacle;
    tell_saving_failed();
  } else {
    tell_saving_failed(texts::not_a_regular_file);
  }
  return false;
}

// "Could not save your public key in %s" for the path with ".pub", with the system's reason
// where the front end wants it; after the identity file was saved, also how to make it again.
void tell_public_key_not_saved(const char* pub_path, int error, bool identity_saved, bool with_reason) {
  char text[1024];
  std::snprintf(text, sizeof text,
                commands_front_end().name_file ? texts::public_key_not_saved_named_format
                                               : texts::public_key_not_saved_format,
                shown_path(pub_path).c_str());
  std::string told = text;
  if (with_reason) {
    char reason[1024];
    if (error > 0) {
      errno = error;
      wide_to_ansi(reason, sizeof reason, last_error_text());
    } else {
      strlcpy(reason, texts::not_a_regular_file, sizeof reason);
    }
    told += std::string(": ") + reason + ".";
  }
  if (identity_saved) {
    std::string identity(pub_path, std::strlen(pub_path) - std::strlen(texts::public_key_suffix));
    show_box_format(ui::MB_ICONERROR, texts::public_key_remake_format, told.c_str(), shell_word(identity).c_str(),
                    shell_word(pub_path).c_str());
  } else {
    show_box_format(ui::MB_ICONERROR, "%s", told.c_str());
  }
}

// Whether the public key file beside identity_path could be saved, asked before anything
// changes; told when not.
bool can_save_public_key(bool with_reason) {
  std::string pub = std::string(identity_path) + texts::public_key_suffix;
  int obstacle = save_obstacle(pub.c_str(), true);
  if (obstacle == 0) return true;
  tell_public_key_not_saved(pub.c_str(), obstacle, false, with_reason);
  return false;
}

}  // namespace qvk
