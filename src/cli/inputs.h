// SPDX-License-Identifier: BSD-2-Clause
// What qv-keygen-cli's options name to be read before a command starts: a passphrase file and
// a list of file names.
#pragma once

#include <string>
#include <vector>

#include "platform/xmalloc.h"
#include "ui/term/term_backend.h"

namespace qvk {

// A passphrase file's first line (platform/files.h, read_secret_line) as UTF-8 text, in the
// secure heap; null, told why, when it cannot be one.
SecretText read_passphrase_file(const char* path, const ui::TermBackend& term);

// Names each ended by a zero byte (the last may lack it), from the file at path ("-": standard
// input), after names; false, told why, when it cannot be read. A name "-" read from standard
// input names the file "-".
bool read_names(const char* path, std::vector<std::string>& names);

}  // namespace qvk
