// SPDX-License-Identifier: BSD-2-Clause
// The settings file as a whole: the input is the file's content, read from disk.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/settings_fields.h"
#include "fuzz/support.h"

using namespace qvk;

namespace {

namespace fs = std::filesystem;

// The settings of a program in a private folder.
struct Folder : fuzz::TempFolder {
  Folder() {
    settings_set_program_path((path / "qv-keygen").string());
    settings_set_config_home(path.string());
    fs::create_directory(path / "Quorvane");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Folder folder;
  {
    std::ofstream out(folder.path / "Quorvane" / "Quorvane.ini", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    QVK_FUZZ_CHECK(out.good());
  }
  settings_read();
  fuzz::check_settings_bounds();
  return 0;
}
