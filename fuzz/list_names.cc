// SPDX-License-Identifier: BSD-2-Clause
// The names of a blocklist's lists from badkeysdata.json: read from a file as from its text,
// ids below 256 only, nothing from text that is no JSON, and the names written back as such a
// file read the same.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cli/list_names.h"
#include "fuzz/support.h"

using namespace qvk;

namespace {

namespace fs = std::filesystem;


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::TempFolder folder;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const fs::path file = folder.path / "badkeysdata.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(size));
    QVK_FUZZ_CHECK(out.good());
  }
  const std::map<unsigned, std::string> names = read_list_names(file);
  QVK_FUZZ_CHECK(names == parse_list_names(text));
  if (!nlohmann::json::accept(text)) QVK_FUZZ_CHECK(names.empty());

  nlohmann::json again = {{"blocklists", nlohmann::json::array()}};
  for (const auto& [id, name] : names) {
    QVK_FUZZ_CHECK(id < 256);
    again["blocklists"].push_back({{"id", id}, {"name", name}});
  }
  QVK_FUZZ_CHECK(parse_list_names(again.dump()) == names);
  return 0;
}
