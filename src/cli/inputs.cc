// SPDX-License-Identifier: BSD-2-Clause
#include "cli/inputs.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "app/dialogs.h"
#include "app/encoding.h"
#include "app/texts.h"
#include "cli/messages.h"
#include "platform/files.h"

namespace qvk {
namespace {

// A passphrase file holds one line; more than this is no passphrase file.
constexpr std::size_t passphrase_file_limit = 64 * 1024;

}  // namespace

SecretText read_passphrase_file(const char* path, const ui::TermBackend& term) {
  SecretText line = read_secret_line(path, passphrase_file_limit);
  std::string shown = shown_path(path);
  if (!line) {
    if (errno == EFBIG) show_box_format(ui::MB_ICONERROR, messages::passphrase_file_too_large_format, shown.c_str());
    else if (errno == EILSEQ) show_box_format(ui::MB_ICONERROR, messages::passphrase_zero_byte_format, shown.c_str());
    else show_box_format(ui::MB_ICONERROR, texts::file_reason_format, shown.c_str(), std::strerror(errno));
    return nullptr;
  }
  SecretText text = term.secret_from_terminal(line.get());
  if (!text) show_box_format(ui::MB_ICONERROR, messages::passphrase_not_text_format, shown.c_str());
  return text;
}

bool read_names(const char* path, std::vector<std::string>& names) {
  bool from_stdin = std::string_view(path) == "-";
  int fd = from_stdin ? STDIN_FILENO : open_option_file(path);
  std::string all;
  int error = fd < 0 ? errno : 0;
  for (char block[4096]; error == 0;) {
    ssize_t got = read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    all.append(block, static_cast<std::size_t>(got));
  }
  if (fd >= 0 && !from_stdin) close(fd);
  if (error != 0) {
    show_box_format(ui::MB_ICONERROR, texts::file_reason_format,
                    from_stdin ? messages::standard_input : shown_path(path).c_str(), std::strerror(error));
    return false;
  }
  // The last name may lack its zero byte, as a last line its line feed.
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = std::min(all.find('\0', at), all.size());
    names.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  // Standard input holds the names: no file can be read from it as well.
  if (from_stdin)
    for (std::string& name : names)
      if (name == "-") name = "./-";
  return true;
}

}  // namespace qvk
