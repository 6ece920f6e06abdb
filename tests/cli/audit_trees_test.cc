// SPDX-License-Identifier: BSD-2-Clause
// qv-keygen-cli audit over trees a user may make to stop it or to make root read for them:
// deep chains, many long names, folders of several users and files moved between them.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/tree.h"
#include "support/deep_tree.h"
#include "weak_keys.h"

namespace qvk {
namespace {

// A chain of 20,000 folders is read down to the depth limit and told once below it, through a
// handful of descriptors; names of 255 bytes are read and shown; folders are walked back up
// past the handles they closed. Each operand, with or without its slash, gives one answer.
TEST_F(WeakKeys, DeepAndWideTreesAreWalkedToTheirLimit) {
  constexpr int chain = 20000, branch = 30, wide = 2000;
  const int limit = static_cast<int>(tree_depth_limit);
  test::DeepTreeGuard guard(dir_ / "keys");
  put("keys/a.pub", line(modulus(70, 71)));
  std::string deep = "keys", edge, beyond;
  for (int depth = 1; depth <= limit; ++depth) deep += "/d";
  test::make_chain(dir_ / "keys", chain, "d", test::as_made, test::as_made, [&](int dir, int depth) {
    if (depth == 1000) test::write_at(dir, "k.pub", line(modulus(70, 72)));
    if (depth == limit) test::write_at(dir, "edge.pub", line(modulus(70, 73)));
    // Below the limit: never read, or a.pub would have another partner.
    if (depth == limit + 1) test::write_at(dir, "beyond.pub", line(modulus(70, 74)));
  });
  const std::string k = deep.substr(0, 4 + 2 * 1000) + "/k.pub:1";
  edge = deep + "/edge.pub:1";
  // Each level's z.pub comes after the folder below it: read on the way back up.
  test::make_chain(dir_ / "keys", branch, "b", test::as_made, test::as_made,
                   [&](int dir, int depth) { test::write_at(dir, "z.pub", line(modulus(100 + 2 * depth, 101 + 2 * depth))); });
  fs::create_directory(dir_ / "keys/wide");
  const std::string long_name = std::string(250, 'w') + "10123";
  for (int n = 0; n < wide; ++n) {
    std::string name = std::string(250, 'w') + std::to_string(10000 + n).substr(0, 5);
    write_file(dir_ / "keys/wide" / name, name == long_name ? line(modulus(200, 201)) : "");
  }
  put("keys/z.pub", line(modulus(200, 202)));
  const std::map<Place, Findings> expected{
      {"keys/a.pub:1", {{"shared-prime", {k, edge}}}},
      {k, {{"shared-prime", {"keys/a.pub:1", edge}}}},
      {edge, {{"shared-prime", {"keys/a.pub:1", k}}}},
      {"keys/wide/" + long_name + ":1", {{"shared-prime", {"keys/z.pub:1"}}}},
      {"keys/z.pub:1", {{"shared-prime", {"keys/wide/" + long_name + ":1"}}}},
  };
  const std::string err = "qv-keygen-cli: keys: 1 folder below " + std::to_string(limit) +
                          " levels passed over\n"
                          "qv-keygen-cli: audit: " + std::to_string(branch + 5) + " keys read from " +
                          std::to_string(branch + 5) + " files, 5 weak keys; " + std::to_string(wide - 1) +
                          " without a key passed over; 1 not read\n";
  const std::vector<std::string> env{"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / ".config").string()};
  const struct {
    const char* name;
    std::vector<std::string> args;
  } runs[] = {
      {"the folder", {"audit", "keys"}},
      {"with its slash", {"audit", "keys/"}},
      // Far fewer descriptors than folders on the way down.
      {"with 24 descriptors", {"-c", "ulimit -n 24 && exec \"$0\" \"$@\"", program_.string(), "audit", "keys"}},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.name);
    test::ChildResult got = r.args[0] == "-c" ? test::run_child("/bin/sh", r.args, "", {dir_, env}) : run(r.args);
    EXPECT_EQ(got.status, 5) << got.err;  // weak keys, and a folder too deep not read
    EXPECT_EQ(text_findings(got.out), expected);
    EXPECT_EQ(got.err, err);
  }
}

// Root audits a user's tree as that user: a root-only key file that the user moved into their
// home is told "Permission denied", as fingerprint tells it, and not read; so are a folder of
// root's and one of another user's in it; the user's own files are read, however deep, and in a
// folder others may write, a file is read as its owner. The
// folder named decides by its own owner as the folders below it do: "DIR" and "DIR/" alike.
TEST_F(WeakKeys, RootReadsEachUsersTreeAsThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "files of other users need root";
  constexpr uid_t user = 65534, other = 65533;
  constexpr int chain = 1100, long_names = 300;
  const int limit = static_cast<int>(tree_depth_limit);
  test::DeepTreeGuard guard(dir_ / "keys");
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  auto owned = [](const fs::path& at, uid_t uid, mode_t mode) {
    ASSERT_EQ(chown(at.c_str(), uid, uid), 0) << at;
    ASSERT_EQ(chmod(at.c_str(), mode), 0) << at;
  };
  put("keys/root.pub", line(modulus(93, 102)));
  const fs::path home = dir_ / "keys/user";
  fs::create_directories(home);
  owned(home, user, 0700);
  put("keys/user/own.pub", line(modulus(96, 98)));
  owned(home / "own.pub", user, 0644);
  put("keys/user/private/key.pub", line(modulus(93, 95)));
  owned(home / "private", user, 0700);
  owned(home / "private/key.pub", user, 0600);
  fs::create_directory(home / "long");
  owned(home / "long", user, 0755);
  const std::string long_key = std::string(250, 'n') + "10007";
  for (int n = 0; n < long_names; ++n) {
    std::string name = std::string(250, 'n') + std::to_string(10000 + n);
    write_file(home / "long" / name, name == long_key ? line(modulus(93, 94)) : "");
    owned(home / "long" / name, user, 0644);
  }
  test::make_chain(home, chain, "c", user, user, [&](int dir, int depth) {
    if (depth != 600) return;
    test::write_at(dir, "k.pub", line(modulus(96, 97)));
    ASSERT_EQ(fchownat(dir, "k.pub", user, user, 0), 0);
  });
  put("keys/user/rootdir/secret.pub", line(modulus(96, 100)));
  owned(home / "rootdir", 0, 0700);
  owned(home / "rootdir/secret.pub", 0, 0600);
  put("keys/user/foreign/key.pub", line(modulus(96, 101)));
  owned(home / "foreign", other, 0755);
  owned(home / "foreign/key.pub", other, 0644);
  // Where others may write, a file counts for itself: the user's, which they may not read.
  put("keys/shared/theirs", line(modulus(96, 103)));
  owned(dir_ / "keys/shared", 0, 01777);
  owned(dir_ / "keys/shared/theirs", user, 0200);
  // A folder of theirs there, which no one but they may read: named, it is read as they read it.
  put("keys/shared/theirs.d/sound.pub", line(modulus(104, 105)));
  owned(dir_ / "keys/shared/theirs.d", user, 0700);
  owned(dir_ / "keys/shared/theirs.d/sound.pub", user, 0600);
  // Root's own key file, from a folder the user may write, moved into the home.
  put("group/stolen", line(modulus(96, 99)));
  owned(dir_ / "group", 0, 01777);
  owned(dir_ / "group/stolen", 0, 0600);
  fs::rename(dir_ / "group/stolen", home / "stolen");

  std::string k = "keys/user";
  for (int depth = 1; depth <= 600; ++depth) k += "/c";
  k += "/k.pub:1";
  const std::string own = "keys/user/own.pub:1", key = "keys/user/private/key.pub:1",
                    long_place = "keys/user/long/" + long_key + ":1", root = "keys/root.pub:1";
  const std::string denied = "qv-keygen-cli: keys/user/foreign: Permission denied\n"
                             "qv-keygen-cli: keys/user/rootdir: Permission denied\n"
                             "qv-keygen-cli: keys/user/stolen: Permission denied\n";
  const std::string theirs = "qv-keygen-cli: keys/shared/theirs: Permission denied\n";
  auto summary = [&](int keys, int weak, int not_read) {
    return "qv-keygen-cli: audit: " + std::to_string(keys) + " keys read from " + std::to_string(keys) + " files, " +
           std::to_string(weak) + " weak keys; " + std::to_string(long_names - 1) + " without a key passed over; " +
           std::to_string(not_read) + " not read\n";
  };
  const std::string sound = "qv-keygen-cli: audit: 1 keys read from 1 file, 0 weak keys\n";
  const std::map<Place, Findings> in_home{
      {own, {{"shared-prime", {k}}}},
      {k, {{"shared-prime", {own}}}},
      {long_place, {{"shared-prime", {key}}}},
      {key, {{"shared-prime", {long_place}}}},
  };
  const std::map<Place, Findings> with_root{
      {own, {{"shared-prime", {k}}}},
      {k, {{"shared-prime", {own}}}},
      {long_place, {{"shared-prime", {key, root}}}},
      {key, {{"shared-prime", {long_place, root}}}},
      {root, {{"shared-prime", {key, long_place}}}},
  };
  const std::map<Place, Findings> none;
  const struct {
    const char* operand;
    int status;
    const std::map<Place, Findings>& findings;
    std::string err;
  } cases[] = {
      {"keys", 5, with_root, theirs + denied + "qv-keygen-cli: keys: 1 folder below " + std::to_string(limit) +
                                 " levels passed over\n" + summary(6, 5, 5)},
      {"keys/", 5, with_root, theirs + denied + "qv-keygen-cli: keys: 1 folder below " + std::to_string(limit) +
                                  " levels passed over\n" + summary(6, 5, 5)},
      {"keys/user", 5, in_home, denied + "qv-keygen-cli: keys/user: 1 folder below " + std::to_string(limit) +
                                    " levels passed over\n" + summary(4, 4, 4)},
      {"keys/user/", 5, in_home, denied + "qv-keygen-cli: keys/user: 1 folder below " + std::to_string(limit) +
                                     " levels passed over\n" + summary(4, 4, 4)},
      {"keys/shared/theirs.d", 0, none, sound},
      {"keys/shared/theirs.d/", 0, none, sound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operand);
    test::ChildResult r = run({"audit", c.operand});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(text_findings(r.out), c.findings);
    EXPECT_EQ(r.err, c.err);
  }
  test::ChildResult r = run({"fingerprint", "keys/user/stolen"});
  EXPECT_EQ(r.err, "qv-keygen-cli: keys/user/stolen: Permission denied\n");
}

}  // namespace
}  // namespace qvk
