// SPDX-License-Identifier: BSD-2-Clause
// A whole Generate new key run, answered by a backend without a display, against
// OpenSSL's own 1024-bit generation with e = 35. Build with -DQVK_BENCH=ON, Release.
#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/commands.h"
#include "app/dialogs.h"
#include "app/resources.h"
#include "bench/quiet_backend.h"
#include "keylib/ossl.h"
#include "platform/xmalloc.h"

namespace qvk {
namespace {

// Answers every box with OK or Yes and every prompt with an empty passphrase or a comment.
class Answering : public bench::QuietBackend {
 public:
  int message_box(ui::WindowHandle, const char16_t*, const char16_t*, std::uint32_t style) override {
    return (style & ui::MB_YESNO) ? ui::IDYES : ui::IDOK;
  }
  std::intptr_t dialog_box(const ui::DialogTemplate&, ui::WindowHandle, ui::DialogProc proc) override {
    ended_ = false;
    proc(nullptr, ui::WM_INITDIALOG, 0, 0);
    proc(nullptr, ui::WM_COMMAND, ui::IDOK, 0);
    return result_;
  }
  void end_dialog(ui::WindowHandle, std::intptr_t result) override { result_ = result, ended_ = true; }
  void set_item_text(ui::WindowHandle, int id, const char16_t* text) override {
    if (id == IDC_PROMPT_TEXT) comment_prompt_ = std::u16string(text) == u"Comment:";
  }
  int get_item_text(ui::WindowHandle, int, char16_t* text, int capacity) override {
    std::u16string answer = this->answer();
    int n = std::min<int>(static_cast<int>(answer.size()), capacity - 1);
    std::copy_n(answer.begin(), n, text);
    text[n] = 0;
    return n;
  }
  int get_item_text_length(ui::WindowHandle, int) override { return static_cast<int>(answer().size()); }

 private:
  std::u16string answer() const { return comment_prompt_ ? u"bench@host" : u""; }
  bool comment_prompt_ = false;
  bool ended_ = false;
  std::intptr_t result_ = 0;
};

void BM_GenerateCommand(benchmark::State& state) {
  Answering ui;
  ui::set_backend(&ui);
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "qvk-generate-bench";
  std::filesystem::create_directories(dir);
  std::string path = (dir / "identity").string();
  for (auto _ : state) {
    strlcpy(identity_path, path.c_str(), identity_path_size);
    cmd_generate_key();
  }
  if (!std::filesystem::exists(dir / "identity.pub")) state.SkipWithError("nothing was saved");
  std::filesystem::remove_all(dir);
  ui::set_backend(nullptr);
}

void BM_OpenSslGenerate(benchmark::State& state) {
  BignumPtr e = bn_new();
  BN_set_word(e.get(), 35);
  for (auto _ : state) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0 || EVP_PKEY_generate(ctx.get(), &key) <= 0)
      state.SkipWithError("generation failed");
    EVP_PKEY_free(key);
  }
}

// Prime search times vary widely from key to key: compare medians of many runs.
BENCHMARK(BM_OpenSslGenerate)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_GenerateCommand)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace qvk
