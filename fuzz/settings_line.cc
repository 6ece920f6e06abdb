// SPDX-License-Identifier: BSD-2-Clause
// One line of the settings file as the parser receives it: UTF-16 units, here taken
// raw from the input two bytes each (lone surrogates and all).
#include <algorithm>
#include <string>

#include "fuzz/settings_fields.h"

using namespace qvk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string line;
  for (std::size_t i = 0; i + 1 < size; i += 2) line += static_cast<char16_t>(data[i] | data[i + 1] << 8);
  settings_reset();
  settings_parse_line(line.c_str());
  // A field is never longer than the line that gave it, nor a default than a piece of a file.
  fuzz::check_settings_bounds(std::max<std::size_t>(line.size(), 1023));
  return 0;
}
