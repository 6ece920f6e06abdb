// SPDX-License-Identifier: BSD-2-Clause
// The settings reader's bounds, whatever line it was given.
#pragma once

#include <string>

#include "fuzz/support.h"
#include "settings/settings.h"

namespace qvk::fuzz {

inline void check_settings_bounds() {
  QVK_FUZZ_CHECK(settings.recent_host_count >= 0 && settings.recent_host_count <= settings_max_hosts);
  for (const std::u16string* field : {&settings.config_file, &settings.known_hosts_file})
    QVK_FUZZ_CHECK(field->size() <= settings_text_max);
  // The two that compose the identity field are whole, within the 1023-unit pieces a line
  // is read in.
  for (const std::u16string* field : {&settings.config_folder, &settings.identity_file})
    QVK_FUZZ_CHECK(field->size() < 1023);
  for (const RecentHost& entry : settings.recent_hosts) QVK_FUZZ_CHECK(entry.host.size() <= settings_text_max);
}

}  // namespace qvk::fuzz
