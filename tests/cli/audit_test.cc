// SPDX-License-Identifier: BSD-2-Clause
// What an administrator auditing many keys uses: the reason a file gives no key, fingerprint
// over many files and standard input, SHA-256 fingerprints and JSON lines.
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "cli_fixture.h"

namespace qvk {
namespace {

using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

class Audit : public CliTest {
 protected:
  // A file that the openssl program writes.
  std::string openssl_file(const std::string& arguments) {
    return command_output("openssl " + arguments + " 2>/dev/null");
  }
  // A protocol 2 public key's blob, as its key line carries it: length-prefixed fields.
  static std::string field(const std::string& bytes) {
    auto n = static_cast<std::uint32_t>(bytes.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           bytes;
  }
  std::string blob_of(const std::string& type, const std::vector<std::string>& fields) {
    std::string blob = field(type);
    for (const std::string& f : fields) blob += field(f);
    return type + " " + base64(blob);
  }

  std::string sha256(const RsaKey& key) { return openssl_sha256_fingerprint(key.n.get(), key.e.get(), dir_ / ".sha"); }

  void write_identity_at(const fs::path& at, int cipher, const std::string& passphrase, const std::string& comment,
                         int which) {
    test::Bytes file = test::identity_file(cipher, passphrase, some_key(which), comment);
    write_file(at, std::string(file.begin(), file.end()));
  }
};

// Why a file gives no key, the same in every command that reads one, each file left as it was.
TEST_F(Audit, EveryCommandTellsWhyAFileGivesNoKey) {
  enum Kind { system, protocol_2, not_valid };
  const fs::path file = dir_ / "key";
  const std::string rsa_modulus(129, '\x5a');
  const struct {
    const char* name;
    std::function<void()> make;
    Kind kind;
    std::string reason = "";  // for system
    std::string at = "";  // the path given, when not file
  } cases[] = {
      {"missing", [] {}, system, std::strerror(ENOENT)},
      {"folder", [&] { fs::create_directory(file); }, system, std::strerror(EISDIR)},
      {"below a file", [&] { write_file(file, "x"); }, system, std::strerror(ENOTDIR), (file / "inner").string()},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, system, "not a regular file"},
      // Opened, but no byte of it can be read: the program's own memory at address 0.
      {"read fails", [] {}, system, std::strerror(EIO), "/proc/self/mem"},
      {"PEM RSA", [&] { write_file(file, openssl_file("genrsa -traditional 1024")); }, protocol_2},
      {"PKCS#8", [&] { write_file(file, openssl_file("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024")); },
       protocol_2},
      {"encrypted PKCS#8",
       [&] { write_file(file, openssl_file("genpkey -algorithm ed25519 -aes-256-cbc -pass pass:secret")); }, protocol_2},
      {"EC, parameters first", [&] { write_file(file, openssl_file("ecparam -name prime256v1 -genkey")); }, protocol_2},
      {"PEM with CR LF",
       [&] {
         std::string pem = openssl_file("genpkey -algorithm ed25519"), crlf;
         for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         write_file(file, crlf);
       },
       protocol_2},
      {"newer private key format",
       [&] {
         write_file(file, "-----BEGIN OPENSSH PRIVATE KEY-----\n" + base64(std::string(180, '\x11')) +
                              "\n-----END OPENSSH PRIVATE KEY-----\n");
       },
       protocol_2},
      {"ssh-rsa line",
       [&] { write_file(file, blob_of("ssh-rsa", {"\x01\x00\x01", rsa_modulus}) + " me@host\n"); }, protocol_2},
      {"ssh-ed25519 line with options",
       [&] {
         write_file(file, "# authorized\nfrom=\"10.0.0.1\",command=\"echo hi\" " +
                              blob_of("ssh-ed25519", {std::string(32, '\x07')}) + " me\n");
       },
       protocol_2},
      {"ecdsa line after a host",
       [&] {
         write_file(file, "router " + blob_of("ecdsa-sha2-nistp256", {"nistp256", "\x04" + std::string(64, '\x09')}) + "\n");
       },
       protocol_2},
      {"text", [&] { write_file(file, "hello world\n"); }, not_valid},
      {"empty", [&] { write_file(file, ""); }, not_valid},
      {"a key type without its key", [&] { write_file(file, "ssh-rsa is the type we use\n"); }, not_valid},
      {"PEM public key",
       [&] { write_file(file, command_output("openssl genpkey -algorithm ed25519 | openssl pkey -pubout")); },
       not_valid},
      {"identity file cut short",
       [&] {
         test::Bytes whole = test::identity_file(0, "", some_key(0), "c");
         write_file(file, std::string(whole.begin(), whole.begin() + 60));
       },
       not_valid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The program makes itself non-dumpable, after which its /proc/self/mem is root's: a user's
    // open fails before any read. Only root's run reaches the failed read.
    if (c.at == "/proc/self/mem" && geteuid() != 0) continue;
    fs::remove_all(file);
    c.make();
    const std::string at = c.at.empty() ? file.string() : c.at;
    std::string content = fs::is_regular_file(file) ? read_file(file) : "";
    std::string message = c.kind == system       ? at + ": " + c.reason
                          : c.kind == protocol_2 ? at + ": holds a protocol 2 key; this tool handles protocol 1 keys only"
                                                 : at + ": not a valid key file";
    for (const char* command : {"fingerprint", "public", "passphrase", "comment", "check"}) {
      SCOPED_TRACE(command);
      test::ChildResult r = run({command, at}, "pw\npw\npw\n");
      // check tells a file it cannot read apart from a passphrase that does not open it.
      EXPECT_EQ(r.status, std::string(command) == "check" ? 4 : 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "qv-keygen-cli: " + message + "\n");
      if (fs::is_regular_file(file)) {
        EXPECT_EQ(read_file(file), content);
      }
    }
    EXPECT_FALSE(fs::exists(file.string() + ".pub"));
  }
}

// A file its reader may not open: as nobody when run as root, who may read anything.
TEST_F(Audit, AFileThatMayNotBeReadTellsPermissionDenied) {
  write_identity(0, "", "c");
  ASSERT_EQ(chmod(id_.c_str(), 0600), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
  bool root = geteuid() == 0;
  if (!root) {
    ASSERT_EQ(chmod(id_.c_str(), 0), 0);
  }
  for (const char* command : {"fingerprint", "public", "passphrase", "comment"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args{command, id};
    if (root) args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", QVK_CLI_PROGRAM});
    test::ChildResult r = test::run_child(root ? "/usr/bin/setpriv" : QVK_CLI_PROGRAM, args, "", {dir_, {}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qv-keygen-cli: " + id + ": Permission denied\n");
  }
  ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
}

// With several files, each line names its file; a file without a key is told and the rest go
// on; standard input is "-".
TEST_F(Audit, FingerprintOfManyFilesNamesEachAndGoesOnPastFailures) {
  const fs::path locked = dir_ / "locked", plain = dir_ / "plain", lines = dir_ / "keys.pub", pem = dir_ / "pem";
  write_identity_at(locked, 3, "pw", "locked one", 0);
  write_identity_at(plain, 0, "", "plain one", 1);
  write_file(lines, "# lab\n" + key_line(some_key(2), "line one") + key_line(some_key(0), "line two"));
  write_file(pem, command_output("openssl genpkey -algorithm ed25519"));
  const std::string missing = (dir_ / "missing").string();
  const test::Bytes piped_identity = test::identity_file(0, "", some_key(0), "c");
  auto shown = [&](const fs::path& at, int which, const std::string& comment) {
    return at.string() + ": 1024 " + fingerprint(some_key(which)) + " " + comment;
  };
  const struct {
    const char* name;
    std::vector<std::string> files;
    std::string input;
    int status;
    Lines out, err;
  } cases[] = {
      {"all sound",
       {locked, plain, lines},
       "",
       0,
       {shown(locked, 0, "locked one"), shown(plain, 1, "plain one"), shown(lines, 2, "line one"),
        shown(lines, 0, "line two")},
       {}},
      {"failures between",
       {missing, locked, pem, plain},
       "",
       1,
       {shown(locked, 0, "locked one"), shown(plain, 1, "plain one")},
       {"qv-keygen-cli: " + missing + ": No such file or directory",
        "qv-keygen-cli: " + pem.string() + ": holds a protocol 2 key; this tool handles protocol 1 keys only"}},
      {"all fail", {missing, pem}, "", 1, {}, {"qv-keygen-cli: " + missing + ": No such file or directory",
        "qv-keygen-cli: " + pem.string() + ": holds a protocol 2 key; this tool handles protocol 1 keys only"}},
      {"the same file twice", {plain, plain}, "", 0, {shown(plain, 1, "plain one"), shown(plain, 1, "plain one")}, {}},
      {"standard input alone",
       {"-"},
       key_line(some_key(1), "piped") + "junk\r\n" + key_line(some_key(2), "piped two"),
       0,
       {"1024 " + fingerprint(some_key(1)) + " piped", "1024 " + fingerprint(some_key(2)) + " piped two"},
       {"qv-keygen-cli: standard input: 1 line holds no protocol 1 key"}},
      {"standard input among files",
       {plain, "-"},
       key_line(some_key(2), "piped"),
       0,
       {shown(plain, 1, "plain one"), "-: 1024 " + fingerprint(some_key(2)) + " piped"},
       {}},
      {"standard input holds no key line", {"-", plain}, "hello\n", 1, {shown(plain, 1, "plain one")},
       {"qv-keygen-cli: standard input: not a valid key file"}},
      // An identity file piped in is read as one.
      {"an identity file piped", {"-"}, std::string(piped_identity.begin(), piped_identity.end()), 0,
       {"1024 " + fingerprint(some_key(0)) + " c"}, {}},
      {"an identity file cut short", {"-"}, std::string(piped_identity.begin(), piped_identity.begin() + 60), 1, {},
       {"qv-keygen-cli: standard input: not a valid key file"}},
      {"a protocol 2 line piped", {"-"}, read_file(pem), 1, {},
       {"qv-keygen-cli: standard input: holds a protocol 2 key; this tool handles protocol 1 keys only"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"fingerprint"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    test::ChildResult r = run(args, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(c.out.empty() ? Lines{} : lines_of(r.out), c.out);
    EXPECT_EQ(c.err.empty() ? Lines{} : lines_of(r.err), c.err);
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
    }
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
}

// "SHA256:" and the unpadded base64 of SHA-256 over the modulus's bytes then the exponent's,
// wherever a fingerprint is shown; md5 is the default.
TEST_F(Audit, HashSha256ForFingerprintAndGenerate) {
  write_identity(3, "pw", "in identity", 0);
  write_file(pub_, key_line(some_key(1), "in line") + key_line(some_key(2), "next"));
  const struct {
    std::vector<std::string> options;
    bool sha;
  } hashes[] = {{{}, false}, {{"--hash", "md5"}, false}, {{"--hash=sha256"}, true}, {{"--hash", "sha256"}, true}};
  for (const auto& h : hashes) {
    SCOPED_TRACE(testing::PrintToString(h.options));
    auto fp = [&](int which) { return h.sha ? sha256(some_key(which)) : fingerprint(some_key(which)); };
    const struct {
      const char* name;
      std::vector<std::string> args;
      std::string input;
      Lines out;
    } cases[] = {
        {"identity file", {"fingerprint", id}, "", {"1024 " + fp(0) + " in identity"}},
        {"key lines", {"fingerprint", pub_.string()}, "", {"1024 " + fp(1) + " in line", "1024 " + fp(2) + " next"}},
        {"standard input", {"fingerprint", "-"}, key_line(some_key(2), "piped"), {"1024 " + fp(2) + " piped"}},
        {"many", {"fingerprint", id, "-"}, key_line(some_key(1), "p"), {id + ": 1024 " + fp(0) + " in identity",
                                                                        "-: 1024 " + fp(1) + " p"}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> args = c.args;
      args.insert(args.begin() + 1, h.options.begin(), h.options.end());
      test::ChildResult r = run(args, c.input);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(lines_of(r.out), c.out);
      EXPECT_EQ(r.err, "");
    }

    const fs::path made = dir_ / "made";
    fs::remove(made);
    fs::remove(made.string() + ".pub");
    std::vector<std::string> args{"generate", made.string()};
    args.insert(args.begin() + 1, h.options.begin(), h.options.end());
    test::ChildResult r = run(args, "\n\nnew key\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::optional<test::OpenedIdentity> opened = open(made, "");
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(lines_of(r.out).back(), "Your public key has been saved in " + made.string() +
                                          ".pub. The key fingerprint is: 1024 " +
                                          (h.sha ? sha256(opened->key) : fingerprint(opened->key)) + " new key");
  }
}

// One JSON object per key and line, read back by a JSON parser: both fingerprints, the comment
// as the display decodes it (bytes that are no UTF-8 as U+FFFD), controls escaped, a key line's
// host apart from its comment, and for an identity file its cipher, whether a passphrase
// protects it and a line of null.
TEST_F(Audit, JsonOneObjectPerKeyWithBothFingerprints) {
  using nlohmann::json;
  auto key = [&](int which) {
    return json{{"bits", 1024}, {"md5", fingerprint(some_key(which))}, {"sha256", sha256(some_key(which))}};
  };
  auto with = [](json base, const json& more) {
    base.update(more);
    return base;
  };
  auto identity = [&](const char* name, int cipher, const std::string& passphrase, const std::string& comment) {
    fs::path at = dir_ / name;
    write_identity_at(at, cipher, passphrase, comment, 0);
    return at.string();
  };
  const std::string lines = (dir_ / "keys.pub").string();
  // Without host or comment, a host alone (what the display shows as its comment), a hashed host
  // and a comment, a host in quotes as written.
  auto bare = [](const RsaKey& k) { return key_line(k, "").substr(0, key_line(k, "").size() - 2); };
  const std::string hashed = "|1|JfKTdBh7rNbXkVAQCRp4OQoPfmI=|USECr3SWf1JUPsms5AqfD5QfxkM=";
  write_file(lines, "# lab\n" + key_line(some_key(1), "first") + "\n" + bare(some_key(2)) + "\n" + "gateway " +
                        bare(some_key(0)) + "\n" + hashed + " " + key_line(some_key(1), "rack 4") + "\"a b\" " +
                        bare(some_key(2)) + "\n");
  const struct {
    const char* name;
    std::vector<std::string> files;
    std::string input;
    std::vector<json> objects;
  } cases[] = {
      {"no passphrase",
       {identity("plain", 0, "", "plain")},
       "",
       {with(key(0), {{"file", (dir_ / "plain").string()}, {"line", nullptr}, {"comment", "plain"}, {"cipher", "none"}, {"passphrase", false}})}},
      {"3DES with a passphrase",
       {identity("des", 3, "pw", "d")},
       "",
       {with(key(0), {{"file", (dir_ / "des").string()}, {"line", nullptr}, {"comment", "d"}, {"cipher", "3des"}, {"passphrase", true}})}},
      {"Blowfish with a passphrase",
       {identity("bf", 6, "pw", "")},
       "",
       {with(key(0), {{"file", (dir_ / "bf").string()}, {"line", nullptr}, {"comment", ""}, {"cipher", "blowfish"}, {"passphrase", true}})}},
      // Encrypted, but under the empty passphrase: it opens without asking.
      {"3DES, empty passphrase",
       {identity("open", 3, "", "o")},
       "",
       {with(key(0), {{"file", (dir_ / "open").string()}, {"line", nullptr}, {"comment", "o"}, {"cipher", "3des"}, {"passphrase", false}})}},
      {"UTF-8 comment with controls",
       {identity("text", 0, "", "M\xC3\xBCller \xE2\x82\xAC tab\there\nnew \x1b[2J \xE2\x80\xAE")},
       "",
       {with(key(0), {{"file", (dir_ / "text").string()},
                      {"line", nullptr},
                      {"comment", "M\xC3\xBCller \xE2\x82\xAC tab\there\nnew \x1b[2J \xE2\x80\xAE"},
                      {"cipher", "none"},
                      {"passphrase", false}})}},
      // Not UTF-8: read in the locale's code page, 1252 under C (E9 is U+00E9, 80 is U+20AC).
      {"code page comment",
       {identity("cp", 0, "", "caf\xE9 \x80")},
       "",
       {with(key(0), {{"file", (dir_ / "cp").string()},
                      {"line", nullptr},
                      {"comment", "caf\xC3\xA9 \xE2\x82\xAC"},
                      {"comment_base64", base64("caf\xE9 \x80")},
                      {"cipher", "none"},
                      {"passphrase", false}})}},
      {"key lines",
       {lines},
       "",
       {with(key(1), {{"file", lines}, {"line", 2}, {"host", nullptr}, {"comment", "first"}}),
        with(key(2), {{"file", lines}, {"line", 4}, {"host", nullptr}, {"comment", nullptr}}),
        with(key(0), {{"file", lines}, {"line", 5}, {"host", "gateway"}, {"comment", nullptr}}),
        with(key(1), {{"file", lines}, {"line", 6}, {"host", hashed}, {"comment", "rack 4"}}),
        with(key(2), {{"file", lines}, {"line", 7}, {"host", "\"a b\""}, {"comment", nullptr}})}},
      {"standard input and a file",
       {"-", (dir_ / "plain").string()},
       "\n" + key_line(some_key(2), "piped"),
       {with(key(2), {{"file", "-"}, {"line", 2}, {"host", nullptr}, {"comment", "piped"}}),
        with(key(0), {{"file", (dir_ / "plain").string()}, {"line", nullptr}, {"comment", "plain"}, {"cipher", "none"}, {"passphrase", false}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"fingerprint", "--format", "json"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    test::ChildResult r = run(args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<json> objects;
    for (const std::string& line : lines_of(r.out)) {
      // One line of printable ASCII each, whatever the comment holds.
      for (char ch : line) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << line;
      objects.push_back(json::parse(line));
    }
    EXPECT_EQ(objects, c.objects);
  }
  // The key lines' objects keep the order in which they are listed.
  test::ChildResult r = run({"fingerprint", "--format=json", lines});
  EXPECT_TRUE(lines_of(r.out).front().starts_with("{\"file\":")) << r.out;
}

// Without OpenSSL's legacy provider a Blowfish passphrase cannot be tried: whether one
// protects the file is unknown, and said so; a 3DES file (which needs no legacy module) and a
// file without one still tell.
TEST_F(Audit, JsonPassphraseUnknownWithoutTheCipher) {
  write_identity(6, "pw", "locked");
  write_identity_at(dir_ / "plain", 0, "", "plain", 0);
  write_identity_at(dir_ / "des", 3, "pw", "des", 0);
  fs::create_directory(dir_ / "no-modules");
  test::ChildResult r =
      test::run_child(program_, {"fingerprint", "--format=json", id, (dir_ / "plain").string(), (dir_ / "des").string()},
                      "", {dir_, {"OPENSSL_MODULES=" + (dir_ / "no-modules").string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  Lines out = lines_of(r.out);
  ASSERT_EQ(out.size(), 3u);
  nlohmann::json locked = nlohmann::json::parse(out[0]), plain = nlohmann::json::parse(out[1]),
                 des = nlohmann::json::parse(out[2]);
  EXPECT_EQ(locked["cipher"], "blowfish");
  EXPECT_TRUE(locked["passphrase"].is_null()) << out[0];
  EXPECT_EQ(plain["passphrase"], false);
  EXPECT_EQ(des["passphrase"], true) << out[2];
  EXPECT_EQ(locked["md5"], fingerprint(some_key(0)));
}

}  // namespace
}  // namespace qvk
