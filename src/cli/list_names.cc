// SPDX-License-Identifier: BSD-2-Clause
#include "cli/list_names.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "platform/safe_path.h"

namespace qvk {

std::map<unsigned, std::string> parse_list_names(std::string_view json) {
  std::map<unsigned, std::string> names;
  nlohmann::json data = nlohmann::json::parse(json, nullptr, false);
  if (!data.is_object()) return names;
  auto lists = data.find("blocklists");
  if (lists == data.end() || !lists->is_array()) return names;
  for (const nlohmann::json& list : *lists) {
    if (!list.is_object()) continue;
    auto id = list.find("id"), name = list.find("name");
    if (id == list.end() || name == list.end() || !id->is_number_unsigned() || !name->is_string()) continue;
    if (id->get<std::uint64_t>() < 256) names[id->get<unsigned>()] = name->get<std::string>();
  }
  return names;
}

std::map<unsigned, std::string> read_list_names(const std::string& path) {
  // Its own reader, not a stream's: a FIFO there would wait for a writer forever, and a link
  // to an endless device would fill memory.
  int fd = open_regular_file(path.c_str());
  if (fd < 0) return {};
  std::string text;
  char block[64 * 1024];
  for (;;) {
    ssize_t got = read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || text.size() + static_cast<std::size_t>(got) > largest_list_names_file) {
      close(fd);
      return {};
    }
    if (got == 0) break;
    text.append(block, static_cast<std::size_t>(got));
  }
  close(fd);
  return parse_list_names(text);
}

}  // namespace qvk
