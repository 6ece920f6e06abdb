// SPDX-License-Identifier: BSD-2-Clause
// Files too large to be identity files, refused by the commands, side by side with the
// normal load of a sound identity file in the same run: Show fingerprint on a 2 GB sparse
// file that starts as an identity file, Change passphrase on a 500 MB file labelled 3DES.
// max_rss_MiB is the whole benchmark process's peak resident memory after the benchmark.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app/commands.h"
#include "app/dialogs.h"
#include "app/encoding.h"
#include "app/resources.h"
#include "bench/quiet_backend.h"
#include "keylib/authfile.h"
#include "platform/codepage.h"
#include "platform/text.h"
#include "platform/xmalloc.h"

namespace qvk {
namespace {

namespace fs = std::filesystem;

constexpr char16_t passphrase[] = u"bench pass";

// Answers "Old passphrase:" with the file's passphrase and cancels every other prompt; keeps
// the last message box's text, so that each run can tell how the command ended.
class Answering : public bench::QuietBackend {
 public:
  int message_box(ui::WindowHandle, const char16_t* text, const char16_t*, std::uint32_t) override {
    last_box = text;
    return ui::IDOK;
  }
  std::intptr_t dialog_box(const ui::DialogTemplate&, ui::WindowHandle, ui::DialogProc proc) override {
    result_ = ui::IDCANCEL;
    proc(nullptr, ui::WM_INITDIALOG, 0, 0);
    proc(nullptr, ui::WM_COMMAND, old_prompt_ ? ui::IDOK : ui::IDCANCEL, 0);
    return result_;
  }
  void end_dialog(ui::WindowHandle, std::intptr_t result) override { result_ = result; }
  void set_item_text(ui::WindowHandle, int id, const char16_t* text) override {
    if (id == IDC_PROMPT_TEXT) old_prompt_ = std::u16string(text) == u"Old passphrase:";
  }
  int get_item_text(ui::WindowHandle, int, char16_t* text, int capacity) override {
    std::u16string answer(passphrase);
    int n = std::min<int>(static_cast<int>(answer.size()), capacity - 1);
    std::copy_n(answer.begin(), n, text);
    text[n] = 0;
    return n;
  }
  int get_item_text_length(ui::WindowHandle, int) override { return static_cast<int>(u16len(passphrase)); }

  std::u16string last_box;

 private:
  bool old_prompt_ = false;
  std::intptr_t result_ = 0;
};

struct Files {
  fs::path dir = fs::temp_directory_path() / "qvk-limits-bench";
  std::string plain = (dir / "plain").string();      // no passphrase
  std::string locked = (dir / "locked").string();    // 3DES
  std::string sparse = (dir / "sparse").string();    // 2 GB, sparse, starts as an identity file
  std::string labelled = (dir / "labelled").string();  // 500 MB, cipher 3DES, written out
  std::string mebibyte = (dir / "mebibyte").string();  // 3DES, the largest size read: 1 MiB

  Files() {
    fs::create_directories(dir);
    RsaKey key, pub;
    if (!rsa_generate_key(key, pub, 1024) || !identity_save(plain.c_str(), "", key, "bench") ||
        !identity_save(locked.c_str(), "bench pass", key, "bench") || !identity_save(sparse.c_str(), "", key, "bench") ||
        !identity_save(labelled.c_str(), "bench pass", key, "bench") || truncate(sparse.c_str(), 2000000000) != 0)
      std::abort();
    std::ofstream out(labelled, std::ios::binary | std::ios::app);
    std::vector<char> block(1 << 20, '\x5a');
    for (int k = 0; k < 500; ++k) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    if (!out || !identity_save(mebibyte.c_str(), "bench pass", key, "bench") ||
        truncate(mebibyte.c_str(), 1 << 20) != 0)
      std::abort();
  }
  ~Files() { fs::remove_all(dir); }
};

const Files& files() {
  static Files instance;
  return instance;
}

void run(benchmark::State& state, Outcome (*command)(), const std::string& path, const std::u16string& expected_start) {
  const Files& f = files();
  (void)f;
  Answering ui;
  ui::set_backend(&ui);
  for (auto _ : state) {
    strlcpy(identity_path, path.c_str(), identity_path_size);
    command();
  }
  if (ui.last_box.rfind(expected_start, 0) != 0) state.SkipWithError("the command did not end as expected");
  ui::set_backend(nullptr);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["max_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}

void BM_ShowFingerprintSoundIdentityFile(benchmark::State& state) {
  run(state, cmd_show_fingerprint, files().plain, u"1024\n");
}
void BM_ShowFingerprintSparse2GBIdentityFile(benchmark::State& state) {
  run(state, cmd_show_fingerprint, files().sparse, ansi_to_wide(files().sparse.c_str()) + u" is not a valid key file.");
}
// Loads the public half, tries the empty passphrase, opens the private half with the right
// one and is canceled at the new one.
void BM_ChangePassphraseSound3desFile(benchmark::State& state) {
  run(state, cmd_change_passphrase, files().locked, u"Canceled by user.");
}
void BM_ChangePassphrase500MB3desFile(benchmark::State& state) {
  run(state, cmd_change_passphrase, files().labelled,
      ansi_to_wide(files().labelled.c_str()) + u" is not a valid key file.");
}

// A wrong passphrase is told from the first block: on the largest file read it costs what it
// costs on a sound one, against the right passphrase, which decrypts the whole 1 MiB.
void load_private(benchmark::State& state, const std::string& path, const char* passphrase, int expected) {
  for (auto _ : state) {
    RsaKey key;
    if (identity_load_private(path.c_str(), passphrase, key, nullptr) != expected) state.SkipWithError("unexpected");
  }
}
void BM_WrongPassphraseSound3desFile(benchmark::State& state) { load_private(state, files().locked, "wrong", 0); }
// A wrong passphrase typed as it is tried: converted to each of the 14 ANSI code pages (it has a
// form in each: quotation marks and an ellipsis), each distinct form tried on one reading.
void BM_WrongPassphraseSound3desFileTypedInEveryCodePage(benchmark::State& state) {
  const char* typed = "\u2018\u2019\u201C\u201D\u2026";
  for (auto _ : state) {
    RsaKey key;
    char* comment = nullptr;
    int code_page = 0;
    IdentityImage image;
    image.read(files().locked.c_str());
    if (open_with_typed_passphrase(image, typed, key, &comment, code_page)) state.SkipWithError("opened");
  }
  state.counters["forms"] = static_cast<double>(passphrase_forms(typed).size());
}
// The most forms a passphrase can have: UTF-8 and one in each of the 14 code pages, all different.
void BM_WrongPassphraseSound3desFileFifteenForms(benchmark::State& state) {
  std::vector<std::string> texts;
  std::vector<const char*> forms;
  for (int k = 0; k < 15; ++k) texts.push_back("wrong " + std::to_string(k));
  for (const std::string& t : texts) forms.push_back(t.c_str());
  for (auto _ : state) {
    RsaKey key;
    if (identity_load_private_forms(files().locked.c_str(), forms.data(), forms.size(), key, nullptr, nullptr))
      state.SkipWithError("opened");
  }
}
void BM_WrongPassphrase1MiB3desFile(benchmark::State& state) { load_private(state, files().mebibyte, "wrong", 0); }
void BM_RightPassphrase1MiB3desFile(benchmark::State& state) {
  load_private(state, files().mebibyte, "bench pass", 1);
}

BENCHMARK(BM_WrongPassphraseSound3desFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WrongPassphraseSound3desFileTypedInEveryCodePage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WrongPassphraseSound3desFileFifteenForms)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WrongPassphrase1MiB3desFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RightPassphrase1MiB3desFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShowFingerprintSoundIdentityFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShowFingerprintSparse2GBIdentityFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChangePassphraseSound3desFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChangePassphrase500MB3desFile)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qvk
