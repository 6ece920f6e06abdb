// SPDX-License-Identifier: BSD-2-Clause
#include <cstdio>
#include <cstring>

#include "app/dialogs.h"
#include "app/texts.h"
#include "platform/text.h"

namespace qvk {

ui::WindowHandle main_window = nullptr;
char identity_path[identity_path_size];

void compose_message(char16_t (&out)[1024], const char* format, std::va_list args) {
  char text[1024];
  int n = std::vsnprintf(text, sizeof text, format, args);
  if (n < 0) text[0] = '\0';
  // snprintf may have cut inside a character; a partial sequence would show as a replacement sign.
  else if (n >= static_cast<int>(sizeof text)) text[utf8_whole_length(text, std::strlen(text))] = '\0';
  ansi_to_wide_buf(out, 1024, text);
}

int show_box(const char16_t* text, std::uint32_t style) {
  return ui::backend().message_box(main_window, text, texts::caption, style);
}

int show_box_format(std::uint32_t style, const char* format, ...) {
  char16_t text[1024];
  std::va_list args;
  va_start(args, format);
  compose_message(text, format, args);
  va_end(args);
  return show_box(text, style);
}

}  // namespace qvk
