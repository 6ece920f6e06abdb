// SPDX-License-Identifier: BSD-2-Clause
// A file created whole where nothing is: never over a file, link or anything else that is
// at its name, or that comes there while it is being written.
#pragma once

#include <cstddef>

#include "platform/files.h"

namespace qvk {

// Writes data to a new file in the folder of path, flushes it to disk and then gives it the
// name path, only while nothing has that name. 1 on success; 0 and errno otherwise: EEXIST
// when anything (a file, a folder, a link, also one that leads nowhere) is at path. The
// folder is found by the kernel as for any open; the last name is never followed. On failure
// nothing of the new file is left. The file has no name until it is written whole
// (O_TMPFILE, then linkat); where the file system or the kernel does not allow that, a named
// temp file ".qv-keygen-*" serves, which a kill before the end can leave. It does not choose
// an owner: as root, pass only paths of root's own.
int create_file(const char* path, const void* data, std::size_t length, FileAccess access);

// For tests only, null otherwise: called once the temp file is written and flushed, before
// it gets its name.
extern void (*create_step_hook)();
// For tests only: how the new file gets its name.
enum class CreateWay {
  unnamed,  // a file without a name until linkat gives it one (the normal way)
  renamed,  // a named temp file renamed without replacing, as without O_TMPFILE
  linked,   // a named temp file linked in, as where rename cannot refuse to replace
};
extern CreateWay create_way;

}  // namespace qvk
