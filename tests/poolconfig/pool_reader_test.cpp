/*
 * Checks which file supplies the three slots' targets when several exist. The UI copy is tried
 * first, then the config copy, then the miner's own config, and the first one that counts as
 * usable decides alone; slots are not merged across files. Each case fills the files with
 * different pools, so the expected address shows which was read.
 */
#include "poolconfig/pool_reader.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace kavrin {
namespace {

using test::tempPoolFiles;

TEST(PoolReader, ChoosesBetweenCopiesAndMinerConfig) {
  struct Case {
    const char* what;
    const char* ui;      // nullptr: no such file
    const char* config;
    const char* miner;
    std::array<poolTarget, 3> expected;
  };
  // Traced through the last fallback: entry one gives one:1, entry two points at our own port and
  // leaves its slot empty, entry three is trimmed to three:3 with TLS, and the fourth has no slot.
  const char* minerFour =
      R"({"pools":[{"url":"stratum+tcp://one:1","user":"u","pass":"p"},{"url":"stratum+tcp://127.0.0.1:33301"},)"
      R"({"url":" stratum+ssl://three:3 \n"},{"url":"four:4"}]})";
  // A non-empty "real" makes a map final even when it is our own address and yields no target, but
  // a single entry with our own address passes on to the next copy. Null and empty entries do not
  // count, so a map of only those falls through. A wrong type rejects the whole map, including the
  // entries that decoded.
  const Case cases[] = {
      {"ui copy wins", R"({"pools":[{"real":"stratum+tcp://ui:1"}]})", R"({"pools":[{"real":"config:2"}]})", minerFour,
       {{{"ui:1", false, ""}, {}, {}}}},
      {"config copy when ui missing", nullptr, R"({"pools":[null,{"real":"stratum+ssl://cfg:2"}]})", minerFour,
       {{{}, {"cfg:2", true, ""}, {}}}},
      {"ui copy not JSON", "{broken", R"({"pools":[{"real":"cfg:2"}]})", nullptr, {{{"cfg:2", false, ""}, {}, {}}}},
      {"own addresses only: final, nothing else read", R"({"pools":[{"real":"stratum+tcp://127.0.0.1:33300"}]})",
       R"({"pools":[{"real":"cfg:2"}]})", minerFour, {{{}, {}, {}}}},
      {"single entry", R"({"proxy":"stratum+tcp://127.0.0.1:33300","real":"stratum+tcp://single:5"})", nullptr,
       minerFour, {{{"single:5", false, ""}, {}, {}}}},
      {"single entry with scheme only is final", R"({"real":"stratum+tcp://"})", R"({"pools":[{"real":"cfg:2"}]})",
       minerFour, {{{}, {}, {}}}},
      {"single entry pointing at us: next copy", R"({"real":"127.0.0.1:33302"})", R"({"pools":[{"real":"cfg:2"}]})",
       nullptr, {{{"cfg:2", false, ""}, {}, {}}}},
      {"wrong type makes the map form unreadable", R"({"pools":[{"real":"a:1"},{"real":2}]})",
       R"({"pools":[{"real":"cfg:2"}]})", nullptr, {{{"cfg:2", false, ""}, {}, {}}}},
      {"map real is not trimmed", R"({"pools":[{"real":" pool:1 "}]})", nullptr, nullptr, {{{" pool:1 ", false, ""}, {}, {}}}},
      {"empty maps fall through to the miner config", R"({"pools":[null,{"real":""}]})", R"({"pools":[]})", minerFour,
       {{{"one:1", false, ""}, {}, {"three:3", true, ""}}}},
      {"miner config with a bad member is unreadable", nullptr, nullptr, R"({"pools":[{"url":"a:1","user":5}]})",
       {{{}, {}, {}}}},
      {"nothing at all", nullptr, nullptr, nullptr, {{{}, {}, {}}}},
  };
  for (const Case& c : cases) {
    tempPoolFiles files;
    // A null pointer leaves the file absent, which is a different case from a file that cannot be
    // decoded.
    if (c.ui) files.write(files.paths.uiPoolMap, c.ui);
    if (c.config) files.write(files.paths.configPoolMap, c.config);
    if (c.miner) files.write(files.paths.minerConfig, c.miner);
    EXPECT_EQ(readPoolsFromConfig(files.paths), c.expected) << c.what;
  }
}

TEST(PoolReader, MissingDirectoriesGiveNoTargets) {
  filePaths nowhere{"/nonexistent/a/pool_map.json", "/nonexistent/b/pool_map.json", "/nonexistent/b/cgminer.conf"};
  // Unreadable paths end as three default targets, the same result as files that name no pool.
  EXPECT_EQ(readPoolsFromConfig(nowhere), (std::array<poolTarget, 3>{}));
}

}  // namespace
}  // namespace kavrin
