// SPDX-License-Identifier: BSD-2-Clause
// The settings reader's bounds, whatever line it was given.
#pragma once

#include <string>

#include "fuzz/support.h"
#include "settings/settings.h"

namespace qvk::fuzz {

// longest_line: the most units one line can hand the parser (a file is read in pieces of
// 1023 units; a line given straight to the parser is as long as it is).
inline void check_settings_bounds(std::size_t longest_line = 1023) {
  QVK_FUZZ_CHECK(settings.recent_host_count >= 0 && settings.recent_host_count <= settings_max_hosts);
  for (const std::u16string* field : {&settings.config_file, &settings.known_hosts_file})
    QVK_FUZZ_CHECK(field->size() <= settings_text_max);
  // The two that compose the identity field are taken whole, so only the line bounds them.
  for (const std::u16string* field : {&settings.config_folder, &settings.identity_file})
    QVK_FUZZ_CHECK(field->size() < longest_line);
  for (const RecentHost& entry : settings.recent_hosts) QVK_FUZZ_CHECK(entry.host.size() <= settings_text_max);
}

}  // namespace qvk::fuzz
