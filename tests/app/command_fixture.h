// SPDX-License-Identifier: BSD-2-Clause
// The commands under the scripted backend, with files in a fresh folder and fingerprints
// computed by the openssl command, not by the tool.
#pragma once

#include <openssl/bn.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app_fixture.h"
#include "keylib/authfile.h"
#include "keylib/rsa.h"
#include "platform/text.h"
#include "platform/xmalloc.h"
#include "support/key_text.h"

namespace qvk {

inline int owner_object;
inline const ui::WindowHandle owner = reinterpret_cast<ui::WindowHandle>(&owner_object);

// One key for all tests that only need some key, made once.
inline const RsaKey& shared_key() {
  static RsaKey key = [] {
    RsaKey priv, pub;
    EXPECT_EQ(rsa_generate_key(priv, pub, 1024), 1);
    return priv;
  }();
  return key;
}

// The key library's reports as the main dialog receives them (and leaves unshown), for
// the life of the recorder.
class ReportRecorder {
 public:
  ReportRecorder() {
    current = this;
    log_set_report_channel({record, nullptr});
    log_set_report_window(owner);
  }
  ~ReportRecorder() {
    log_set_report_window(nullptr);
    current = nullptr;
  }
  ReportRecorder(const ReportRecorder&) = delete;
  ReportRecorder& operator=(const ReportRecorder&) = delete;

  std::vector<std::u16string> texts;

 private:
  static std::intptr_t record(ReportWindow, std::uint32_t message, std::uintptr_t wparam, std::intptr_t) {
    if (message == WM_REPORT && current != nullptr)
      current->texts.push_back(reinterpret_cast<const ReportRecord*>(wparam)->text);
    return 0;
  }
  static inline ReportRecorder* current = nullptr;
};

class CommandTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    main_window = owner;
  }

  // As OK sets it from the identity field.
  void use_path(const std::filesystem::path& p) { strlcpy(identity_path, p.c_str(), identity_path_size); }

  static Shown box(const std::u16string& text, std::uint32_t style) {
    return Shown::box(owner, text, u"QV-keygen", style);
  }
  static Shown box(const std::string& utf8_text, std::uint32_t style) {
    return box(ansi_to_wide(utf8_text.c_str()), style);
  }
  static Shown prompt(const char16_t* caption, const char16_t* text, bool hidden) {
    return Shown::prompt(owner, caption, text, hidden);
  }

  std::string fingerprint_of(const RsaKey& key) { return openssl_fingerprint(key.n.get(), key.e.get(), dir_ / "fp.bin"); }

  const std::filesystem::path id_ = dir_ / "identity";
  const std::filesystem::path pub_ = dir_ / "identity.pub";
};

// Loads the private half, for checking what a command left on disk.
inline bool opens_with(const std::filesystem::path& file, const char* passphrase, RsaKey* out = nullptr,
                       std::string* comment = nullptr) {
  RsaKey key;
  char* c = nullptr;
  int ok = identity_load_private(file.c_str(), passphrase, key, &c);
  XText owned(c);
  if (ok && comment) *comment = owned.get();
  if (out) *out = std::move(key);
  return ok == 1;
}

inline bool same_numbers(const RsaKey& a, const RsaKey& b) {
  const BignumPtr RsaKey::*fields[] = {&RsaKey::n, &RsaKey::e, &RsaKey::d, &RsaKey::p,
                                       &RsaKey::q, &RsaKey::dmp1, &RsaKey::dmq1, &RsaKey::iqmp};
  for (auto f : fields)
    if (!(a.*f) || !(b.*f) || BN_cmp((a.*f).get(), (b.*f).get()) != 0) return false;
  return true;
}

}  // namespace qvk
