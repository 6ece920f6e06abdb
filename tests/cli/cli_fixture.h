// SPDX-License-Identifier: BSD-2-Clause
// qv-keygen-cli run as a child process in a fresh folder, with a home of its own: each test
// sees the exact lines it wrote, its exit status and every file it left.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child.h"
#include "keylib/rsa.h"
#include "support/files.h"
#include "support/identity_reference.h"
#include "support/key_text.h"

namespace qvk {

// A prime of the given size, made by OpenSSL's generator, not the program's.
inline BignumPtr random_prime(int bits) {
  BignumPtr p = bn_new();
  EXPECT_EQ(BN_generate_prime_ex(p.get(), bits, 0, nullptr, nullptr, nullptr), 1);
  return p;
}

using test::lines_of;

// Makes the locale de_DE.ISO-8859-1 in folder with localedef, for LOCPATH; false when it cannot
// (package locales).
inline bool make_latin1_locale(const std::filesystem::path& folder) {
  std::string command = "localedef -i de_DE -f ISO-8859-1 " + (folder / "de_DE.ISO-8859-1").string() + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

class CliTest : public testing::Test {
 protected:
  // A copy of the program in a folder of its own, so that a settings file beside it would show.
  static void SetUpTestSuite() {
    program_folder_ = new TempFolder;
    // As installed: the program in bin/, its data in share/qv-keygen/.
    std::filesystem::create_directories(program_folder_->path() / "bin");
    std::filesystem::create_directories(program_folder_->path() / "share/qv-keygen");
    program_ = program_folder_->path() / "bin/qv-keygen-cli";
    std::filesystem::copy_file(QVK_CLI_PROGRAM, program_);
    std::filesystem::copy_file(QVK_KNOWN_PRIMES_SOURCE, program_folder_->path() / "share/qv-keygen/known-primes.txt");
  }
  static void TearDownTestSuite() {
    delete program_folder_;
    program_folder_ = nullptr;
  }

  void SetUp() override { std::filesystem::create_directory(home_); }

  // Neither the program's folder nor the home gained a file: no settings were written.
  void TearDown() override {
    std::vector<std::filesystem::path> beside_program;
    for (const auto& e : std::filesystem::directory_iterator(program_.parent_path())) beside_program.push_back(e.path());
    EXPECT_EQ(beside_program, std::vector<std::filesystem::path>{program_});
    EXPECT_TRUE(std::filesystem::is_empty(home_));
  }

  test::ChildResult run(const std::vector<std::string>& args, const std::string& input = "") {
    return test::run_child(program_, args, input,
                           {dir_, {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / ".config").string()}});
  }

  // base64 by the openssl program, on one line.
  std::string base64(const std::string& bytes) {
    write_file(dir_ / ".b64", bytes);
    return command_output("openssl base64 -A -in '" + (dir_ / ".b64").string() + "'");
  }

  // With the locale's variables as given (an empty one counts as unset).
  test::ChildResult run_with(const std::vector<std::string>& env, const std::vector<std::string>& args,
                             const std::string& input = "") {
    std::vector<std::string> all{"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                                 "LC_ALL=", "LC_CTYPE=", "LANG="};
    all.insert(all.end(), env.begin(), env.end());
    return test::run_child(program_, args, input, {dir_, all});
  }

  // The secret is in no output and in no file, the program's folder included; the
  // identity file holds it only encrypted.
  void expect_secret_nowhere(const test::ChildResult& r, const std::string& secret) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    for (const auto& folder : {dir_, program_folder_->path()})
      for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        if (e.is_regular_file()) {
          EXPECT_EQ(read_file(e.path()).find(secret), std::string::npos) << e.path();
        }
  }

  static std::optional<test::OpenedIdentity> open(const std::filesystem::path& file, const std::string& passphrase) {
    std::string bytes = read_file(file);
    return test::open_identity(test::Bytes(bytes.begin(), bytes.end()), passphrase);
  }

  static mode_t mode_of(const std::filesystem::path& file) {
    struct stat st {};
    EXPECT_EQ(stat(file.c_str(), &st), 0) << file;
    return st.st_mode & 07777;
  }

  // The public key line as the file format has it, from numbers read by the reference.
  static std::string key_line(const RsaKey& key, const std::string& comment) {
    return std::to_string(BN_num_bits(key.n.get())) + " " + decimal(key.e.get()) + " " + decimal(key.n.get()) + " " +
           comment + "\n";
  }

  std::string fingerprint(const RsaKey& key) { return openssl_fingerprint(key.n.get(), key.e.get(), dir_ / ".fp"); }

  // Keys made once for the tests that only need some key.
  static const RsaKey& some_key(int which) {
    static RsaKey keys[3];
    if (!keys[which].n) {
      RsaKey pub;
      EXPECT_EQ(rsa_generate_key(keys[which], pub, 1024), 1);
    }
    return keys[which];
  }
  void write_identity(int cipher, const std::string& passphrase, const std::string& comment, int which = 0) {
    test::Bytes file = test::identity_file(cipher, passphrase, some_key(which), comment);
    write_file(id_, std::string(file.begin(), file.end()));
  }

  inline static TempFolder* program_folder_ = nullptr;
  inline static std::filesystem::path program_;
  TempFolder folder_;
  const std::filesystem::path& dir_ = folder_.path();
  const std::filesystem::path home_ = dir_ / "home";
  const std::filesystem::path id_ = dir_ / "identity";
  const std::filesystem::path pub_ = dir_ / "identity.pub";
  const std::string id = id_.string();
};

}  // namespace qvk
