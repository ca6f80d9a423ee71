/*
 * Checks how the three slots' pools are found on disk, using real files in a temporary directory.
 * The reader tries the UI pool map, then the /config copy, then the miner's own configuration, and
 * the tests pin down which contents end that search and which pass it on. Below that, the
 * whole-file read is tried on links, devices, a FIFO and sizes around its limits, with a clock
 * running to catch a read that waits. The last test feeds such read outcomes to the log that
 * reports changes in a file's state.
 */
#include "poolconfig/pool_reader.hpp"

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/fixed_values.hpp"

#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace kavrin {
namespace {

using test::stderrCapture;
using test::tempPoolFiles;

TEST(PoolReader, ChoosesBetweenCopiesAndMinerConfig) {
  struct Case {
    const char* what;
    const char* ui;      // nullptr: no such file
    const char* config;
    const char* miner;
    std::array<poolTarget, 3> expected;
  };
  // Gives one:1 in slot 0, nothing in slot 1 because that URL is our own address, and three:3 with
  // TLS in slot 2 once the blanks and the newline are trimmed. The fourth pool has no slot.
  const char* minerFour =
      R"({"pools":[{"url":"stratum+tcp://one:1","user":"u","pass":"p"},{"url":"stratum+tcp://127.0.0.1:33301"},)"
      R"({"url":" stratum+ssl://three:3 \n"},{"url":"four:4"}]})";
  // A map with a non-empty real ends the search even if it leaves no target, as with our own
  // address; a map of null or empty entries does not. A single entry differs: our own address
  // passes on to the next copy, while a bare scheme is final. One wrong type discards a whole
  // file, so a:1 is not used although the decoder would keep it.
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
    // Made anew for each case, so a nullptr really means no file and not the previous case's.
    tempPoolFiles files;
    if (c.ui) files.write(files.paths.uiPoolMap, c.ui);
    if (c.config) files.write(files.paths.configPoolMap, c.config);
    if (c.miner) files.write(files.paths.minerConfig, c.miner);
    EXPECT_EQ(readPoolsFromConfig(files.paths), c.expected) << c.what;
  }
}

// An entry beyond the longest pool a slot takes is unusable, in the pool map and the miner's file.
TEST(PoolReader, EntriesBeyondTheLongestPoolAreUnusable) {
  tempPoolFiles files;
  // Two characters short of the limit: ":1" brings the address exactly to it and "a:1" takes it
  // one past.
  const std::string longest(maxPoolAddressLength - 2, 'a');
  const std::string pin = "sha256=" + std::string(64, 'A');
  // Slot 0 has an address one character too long, slot 1 the longest allowed. Slot 2 has a pin
  // padded with colons to maxPoolPinLength + 1, so its short address cannot save it.
  files.write(files.paths.uiPoolMap, R"({"pools":[{"real":")" + longest + R"(a:1"},{"real":")" + longest + R"(:1"},)"
                                         R"({"real":"stratum+ssl://p:1#)" + pin + std::string(maxPoolPinLength - pin.size() + 1, ':') + R"("}]})");
  files.write(files.paths.minerConfig, R"({"pools":[{"url":")" + longest + R"(a:1"},{"url":"b:1"}]})");
  std::array<poolTarget, 3> read = readPoolsFromConfig(files.paths);
  EXPECT_EQ(read[0].address, "");
  EXPECT_EQ(read[1].address, longest + ":1");
  EXPECT_EQ(read[2].address, "");
  // No /config copy was written, so the next read goes straight on to the miner's file.
  std::filesystem::remove(files.paths.uiPoolMap);
  read = readPoolsFromConfig(files.paths);
  EXPECT_EQ(read[0].address, "");
  EXPECT_EQ(read[1].address, "b:1");
}

TEST(PoolReader, MissingDirectoriesGiveNoTargets) {
  filePaths nowhere{"/nonexistent/a/pool_map.json", "/nonexistent/b/pool_map.json", "/nonexistent/b/cgminer.conf"};
  EXPECT_EQ(readPoolsFromConfig(nowhere), (std::array<poolTarget, 3>{}));
}

// Only a regular file, also through a link, of at most the limit is read; anything else is never
// waited on, and the error says why.
TEST(PoolReader, ReadsOnlyRegularFilesUpToTheLimit) {
  tempPoolFiles files;
  const std::string at = files.root + "/";
  files.write(at + "regular", "{}");
  ASSERT_EQ(::symlink((at + "regular").c_str(), (at + "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((at + "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((at + "directory").c_str(), 0755), 0);
  // A link to a device whose data has no end: a read that trusted its reported size or waited for
  // the end would go wrong.
  ASSERT_EQ(::symlink("/dev/zero", (at + "zero").c_str()), 0);
  files.write(at + "sparse", "");
  // 100 MiB in length with no data written, so it exceeds both limits without filling the disk.
  ASSERT_EQ(::truncate((at + "sparse").c_str(), 100 << 20), 0);
  files.write(at + "full", std::string(smallFileLimit, ' '));
  files.write(at + "over", std::string(smallFileLimit + 1, ' '));
  // A read that opens the FIFO would wait for a writer for good: this one comes after a second.
  std::jthread writer([fifo = at + "fifo"](std::stop_token stop) {
    // Declared after files, so the thread is stopped and joined before the directory goes away.
    for (int tick = 0; !stop.stop_requested(); ++tick) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Tick 20 comes after about a second. Without a reader a non-blocking open for writing fails
      // at once, so this thread cannot hang itself; with one blocked on the FIFO it succeeds and
      // lets that reader go on.
      int fd = tick >= 20 ? ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC) : -1;
      if (fd >= 0) ::close(fd);
    }
  });
  struct Case {
    const char* name;
    size_t limit;
    const char* error;  // empty: read whole
    size_t size;
  };
  const Case cases[] = {
      {"regular", smallFileLimit, "", 2},
      {"link", smallFileLimit, "", 2},
      {"missing", smallFileLimit, "No such file or directory", 0},
      {"fifo", smallFileLimit, "not a regular file", 0},
      {"directory", smallFileLimit, "not a regular file", 0},
      {"zero", minerConfigLimit, "not a regular file", 0},
      {"sparse", smallFileLimit, "larger than 65536 bytes", 0},
      {"sparse", minerConfigLimit, "larger than 1048576 bytes", 0},
      {"full", smallFileLimit, "", smallFileLimit},
      {"over", smallFileLimit, "larger than 65536 bytes", 0},
      {"over", minerConfigLimit, "", smallFileLimit + 1},
  };
  for (const Case& c : cases) {
    // Filled beforehand because a failed read must also empty the string: the failing rows expect
    // size 0.
    std::string contents = "left over";
    auto start = std::chrono::steady_clock::now();
    std::error_code ec = readWholeFile(at + c.name, contents, c.limit);
    // Half the time the writer waits before it frees a blocked reader, so a read that waited on
    // the FIFO fails here instead of hanging the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << c.name;
    EXPECT_EQ(ec ? ec.message() : "", c.error) << c.name;
    EXPECT_EQ(contents.size(), c.size) << c.name;
  }
}

// A pool map counts up to 64 KiB, the miner configuration up to 1 MiB (it lists a pool's
// options too); past that the file counts as absent.
TEST(PoolReader, EachFileHasItsSizeLimit) {
  // Trailing blanks keep the JSON valid, so size is the one reason to refuse it. The same padding
  // puts a pool map over its limit but leaves the miner's file well within its own.
  const std::string padding(smallFileLimit, ' ');
  tempPoolFiles files;
  files.write(files.paths.uiPoolMap, R"({"pools":[{"real":"ui:1"}]})" + padding);
  files.write(files.paths.configPoolMap, R"({"pools":[{"real":"cfg:2"}]})");
  EXPECT_EQ(readPoolsFromConfig(files.paths)[0].address, "cfg:2");
  ::unlink(files.paths.configPoolMap.c_str());
  files.write(files.paths.minerConfig, R"({"pools":[{"url":"miner:3"}]})" + padding);
  EXPECT_EQ(readPoolsFromConfig(files.paths)[0].address, "miner:3");
  files.write(files.paths.minerConfig, R"({"pools":[{"url":"miner:3"}]})" + std::string(minerConfigLimit, ' '));
  EXPECT_EQ(readPoolsFromConfig(files.paths)[0].address, "");
}

// A file's trouble is logged when it starts and when it ends, never at every read in between.
TEST(FileStateLog, LogsChangesOnly) {
  tempPoolFiles files;
  std::string contents;
  // Real reads supply these two codes, a directory for the first and a file one byte over for the
  // second, so the logged text is the reader's own.
  const std::error_code notRegularFile = readWholeFile(files.root, contents, smallFileLimit);
  files.write(files.paths.minerConfig, std::string(smallFileLimit + 1, ' '));
  const std::error_code largerThanLimit = readWholeFile(files.paths.minerConfig, contents, smallFileLimit);
  const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  struct Step {
    const char* path;
    std::error_code outcome;
    const char* logged;  // empty: nothing
  };
  // A missing file is a normal state and logs nothing by itself, but it does end an earlier
  // trouble, as "gone". A different trouble on the same path is logged anew, and the steps on /b
  // in between do not make /a repeat itself.
  const Step steps[] = {
      {"/a", {}, ""},
      {"/a", missing, ""},
      {"/a", notRegularFile, "Ignoring /a: not a regular file"},
      {"/a", notRegularFile, ""},
      {"/b", missing, ""},
      {"/a", notRegularFile, ""},
      {"/a", largerThanLimit, "Ignoring /a: larger than 65536 bytes"},
      {"/a", {}, "No longer ignoring /a: readable again"},
      {"/a", {}, ""},
      {"/b", denied, "Ignoring /b: Permission denied"},
      {"/b", missing, "No longer ignoring /b: gone"},
      {"/b", missing, ""},
  };
  // One object for all steps, since each outcome is judged against the last one noted for its
  // path.
  fileStateLog states;
  for (const Step& step : steps) {
    stderrCapture capture;
    states.note(step.path, step.outcome);
    std::string log = capture.finish();
    if (!*step.logged) {
      EXPECT_EQ(log, "") << step.path << " " << step.outcome.message();
    } else {
      // Cuts the nine characters before the message. A shorter log is compared whole, because
      // substr throws when it starts past the end.
      EXPECT_EQ(log.size() > 9 ? log.substr(9) : log, std::string(step.logged) + "\n");
    }
  }
}

}  // namespace
}  // namespace kavrin
