// SPDX-License-Identifier: BSD-2-Clause
// Cost of the key library's hot paths. Build with -DQVK_BENCH=ON, Release.
#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "keylib/authfile.h"
#include "keylib/fingerprint.h"
#include "keylib/hostfile.h"
#include "keylib/rsa.h"
#include "platform/xmalloc.h"

namespace qvk {
namespace {

// Times two paths, public key lines parsed and fingerprinted and identity files saved and loaded,
// on 1024-bit keys made at first use and then shared through function-local statics. The key lines
// feed both the library's reader and a floor that converts the same decimal fields with bare
// libcrypto calls, so the two times can be compared. The identity benchmarks write one shared
// private key into a fresh temporary folder, which they remove at the end.
struct Line {
  std::string text;  // "1024 35 <n> comment"
  std::string e, n;  // the decimal fields alone
};

// BN_bn2dec allocates the text with OpenSSL's allocator, so it is copied and then released with
// OPENSSL_free.
std::string decimal(const BIGNUM* value) {
  char* text = BN_bn2dec(value);
  std::string out = text;
  OPENSSL_free(text);
  return out;
}

RsaKey& sample_key() {
  static RsaKey key = [] {
    RsaKey priv, pub;
    if (!rsa_generate_key(priv, pub, 1024)) std::abort();
    return priv;
  }();
  return key;
}

const std::vector<Line>& lines() {
  static const std::vector<Line> all = [] {
    std::vector<Line> out;
    for (int i = 0; i < 16; ++i) {
      RsaKey priv, pub;
      if (!rsa_generate_key(priv, pub, 1024)) std::abort();
      Line line{"", decimal(pub.e.get()), decimal(pub.n.get())};
      // The leading field is measured from the modulus, so it agrees with the number that follows
      // it.
      line.text = std::to_string(BN_num_bits(pub.n.get())) + " " + line.e + " " + line.n + " user@host";
      out.push_back(line);
    }
    return out;
  }();
  return all;
}

void BM_ReadLineAndFingerprint(benchmark::State& state) {
  std::vector<std::string> texts;
  for (const Line& line : lines()) texts.push_back(line.text);
  BignumPtr e = bn_new(), n = bn_new();
  std::size_t k = 0;
  for (auto _ : state) {
    // The reader takes a char**, so each pass hands it a local pointer set anew to the start of a
    // text; with 16 texts, pass 16 is back at text 0.
    char* cursor = texts[k++ % texts.size()].data();
    std::uint32_t bits = 0;
    if (!read_public_key_line(&cursor, &bits, e.get(), n.get())) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(key_fingerprint_text(e.get(), n.get()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadLineAndFingerprint);

// The least any reader must do per line: two decimal conversions and one MD5.
void BM_FloorTwoDec2bnOneMd5(benchmark::State& state) {
  // Fetched once outside the loop, so that no pass pays for looking the algorithm up.
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  BIGNUM* e = BN_new();
  BIGNUM* n = BN_new();
  // MD5's work depends on length, not content: 129 bytes plus padding fill three 64-byte blocks,
  // whatever they hold.
  unsigned char blob[129] = {};
  unsigned char digest[16];
  std::size_t k = 0;
  for (auto _ : state) {
    const Line& line = lines()[k++ % lines().size()];
    // BN_dec2bn reuses a BIGNUM that already exists, so one pair serves every pass and is freed
    // once after the loop.
    BN_dec2bn(&e, line.e.c_str());
    BN_dec2bn(&n, line.n.c_str());
    EVP_Digest(blob, sizeof blob, digest, nullptr, md5, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetItemsProcessed(state.iterations());
  BN_free(n);
  BN_free(e);
  EVP_MD_free(md5);
}
BENCHMARK(BM_FloorTwoDec2bnOneMd5);

void BM_IdentitySaveLoad(benchmark::State& state) {
  std::string folder = (std::filesystem::temp_directory_path() / "qvk-bench-XXXXXX").string();
  // mkdtemp writes the unique name over the X's in place, so folder then holds the real path.
  if (mkdtemp(folder.data()) == nullptr) std::abort();
  std::string path = folder + "/id";
  const char* passphrase = state.range(0) ? "correct horse" : "";
  for (auto _ : state) {
    if (!identity_save(path.c_str(), passphrase, sample_key(), "user@host")) state.SkipWithError("save failed");
    RsaKey loaded;
    char* comment = nullptr;
    if (!identity_load_private(path.c_str(), passphrase, loaded, &comment)) state.SkipWithError("load failed");
    // The comment handed back by the load belongs to the caller, so each pass frees its own.
    xfree(comment);
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_IdentitySaveLoad)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One load of the private half of a 1024-bit key, the file already written: without a
// passphrase (cipher 0) and with one (3DES).
void BM_IdentityLoadPrivate(benchmark::State& state) {
  std::string folder = (std::filesystem::temp_directory_path() / "qvk-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) std::abort();
  std::string path = folder + "/id";
  const char* passphrase = state.range(0) ? "correct horse" : "";
  // Saved before the loop, so that only loading is timed.
  if (!identity_save(path.c_str(), passphrase, sample_key(), "user@host")) std::abort();
  for (auto _ : state) {
    RsaKey loaded;
    char* comment = nullptr;
    if (!identity_load_private(path.c_str(), passphrase, loaded, &comment)) state.SkipWithError("load failed");
    xfree(comment);
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_IdentityLoadPrivate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace qvk
