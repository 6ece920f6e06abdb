// SPDX-License-Identifier: BSD-2-Clause
// The names of a blocklist's lists, from the badkeysdata.json that badkeys writes beside it:
// its "blocklists" array maps each list's "id" to its "name".
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace qvk {

// Far above the few kilobytes badkeys writes; a larger file is no such file.
inline constexpr std::size_t largest_list_names_file = 16 * 1024 * 1024;

// The names that JSON text gives, ids 0 to 255 only; none for text that is no such JSON.
std::map<unsigned, std::string> parse_list_names(std::string_view json);

// The names of the file at path; none where it is missing, no regular file, too large or no
// such JSON. Never waits: a FIFO in its place is passed over.
std::map<unsigned, std::string> read_list_names(const std::string& path);

}  // namespace qvk
