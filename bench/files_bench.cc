// SPDX-License-Identifier: BSD-2-Clause
// Cost of reading text files line by line as text mode did. Build with -DQVK_BENCH=ON, Release.
#include <benchmark/benchmark.h>

#include <openssl/bn.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/commands.h"
#include "keylib/hostfile.h"
#include "keylib/rsa.h"
#include "platform/files.h"

namespace qvk {
namespace {

// A file of 1000 public key lines of 1024-bit keys (16 keys over again), CRLF or LF.
const std::string& key_file(bool crlf) {
  static const std::array<std::string, 2> files = [] {
    std::string lf;
    for (int i = 0; i < 16; ++i) {
      RsaKey priv, pub;
      if (!rsa_generate_key(priv, pub, 1024)) std::abort();
      char* n = BN_bn2dec(pub.n.get());
      lf += std::string("1024 35 ") + n + " user" + std::to_string(i) + "@host\n";
      OPENSSL_free(n);
    }
    std::string many;
    for (std::size_t line = 0, at = 0; line < 1000; ++line) {
      std::size_t end = lf.find('\n', at) + 1;
      many += lf.substr(at, end - at);
      at = end == lf.size() ? 0 : end;
    }
    std::string with_cr;
    for (char c : many) with_cr += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return std::array<std::string, 2>{many, with_cr};
  }();
  return files[crlf ? 1 : 0];
}

std::FILE* open_in_memory(const std::string& content) {
  return fmemopen(const_cast<char*>(content.data()), content.size(), "r");
}

// The line splitting alone: TextLines against the fgets loop it replaced.
void BM_TextLines(benchmark::State& state) {
  const std::string& content = key_file(state.range(0) != 0);
  std::string line;
  for (auto _ : state) {
    std::FILE* file = open_in_memory(content);
    TextLines lines(file, 16383);
    std::size_t bytes = 0;
    while (lines.next(line) != TextLines::end) bytes += line.size();
    benchmark::DoNotOptimize(bytes);
    std::fclose(file);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_TextLines)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_FgetsFloor(benchmark::State& state) {
  const std::string& content = key_file(false);
  static char line[16384];
  for (auto _ : state) {
    std::FILE* file = open_in_memory(content);
    std::size_t bytes = 0;
    while (std::fgets(line, sizeof line, file) != nullptr) bytes += std::strlen(line);
    benchmark::DoNotOptimize(bytes);
    std::fclose(file);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_FgetsFloor)->Unit(benchmark::kMicrosecond);

// Show fingerprint's whole reading of the file, numbers parsed, without the fingerprints.
void BM_KeyLineFile(benchmark::State& state) {
  const std::string& content = key_file(state.range(0) != 0);
  for (auto _ : state) {
    std::FILE* file = open_in_memory(content);
    int keys = 0;
    for_each_key_line(file, [&](const BIGNUM*, const BIGNUM*, const char*) { ++keys; });
    if (keys != 1000) state.SkipWithError("not every line was read");
    std::fclose(file);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_KeyLineFile)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qvk
