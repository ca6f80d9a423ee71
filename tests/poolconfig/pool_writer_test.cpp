#include "poolconfig/pool_writer.hpp"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/fixed_values.hpp"
#include "poolconfig/documents.hpp"
#include "poolconfig/pool_reader.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace kavrin {
namespace {

using test::stderrCapture;
using test::tempPoolFiles;

// The slots' targets as the network loop hands them to the writer.
std::array<poolTarget, 3> targets;

void clearTargets() { targets = {}; }

void setTarget(unsigned slot, std::string address, bool useTLS) { targets[slot] = poolTarget{std::move(address), useTLS, ""}; }

TEST(PoolWriter, WritesBothCopiesOnTopOfTheConfigCopy) {
  clearTargets();
  tempPoolFiles files;
  files.write(files.paths.configPoolMap,
              R"({"pools":[{"proxy":"stratum+tcp://127.0.0.1:33300","real":"stratum+tcp://old:1"},null,)"
              R"({"real":"stratum+ssl://keep:2","extra":true}]})");
  // An entry only the UI copy has is not carried over: the /config copy is the base.
  files.write(files.paths.uiPoolMap, R"({"pools":[null,null,{"real":"ui-only:9"}]})");
  setTarget(1, "pool:3333", false);
  savePoolMap(targets, files.paths);

  const std::string expected =
      R"({"pools":[{"proxy":"stratum+tcp://127.0.0.1:33300","real":"stratum+tcp://old:1"},)"
      R"({"proxy":"stratum+tcp://127.0.0.1:33301","real":"stratum+tcp://pool:3333"},)"
      R"({"proxy":"","real":"stratum+ssl://keep:2"}]})";
  EXPECT_EQ(files.read(files.paths.configPoolMap), expected);
  EXPECT_EQ(files.read(files.paths.uiPoolMap), expected);

  // A TLS pool still gets the plain local proxy URL.
  setTarget(1, "pool:443", true);
  savePoolMap(targets, files.paths);
  EXPECT_NE(files.read(files.paths.uiPoolMap)
                .find(R"({"proxy":"stratum+tcp://127.0.0.1:33301","real":"stratum+ssl://pool:443"})"),
            std::string::npos);
  clearTargets();
}

// A kept entry that no slot could take anyway (beyond the longest pool) is not carried on: raw "<"
// in the base copy come out six bytes each, and the copies would outgrow what the reader reads.
TEST(PoolWriter, KeptEntriesStayWithinWhatTheReaderReads) {
  clearTargets();
  tempPoolFiles files;
  std::string huge(60000, '<');
  files.write(files.paths.configPoolMap, R"({"pools":[null,{"real":"stratum+tcp://)" + std::string(maxPoolAddressLength, 'k') +
                                             R"("},{"real":")" + huge + R"("}]})");
  setTarget(0, "pool:1", false);
  savePoolMap(targets, files.paths);
  std::string written = files.read(files.paths.uiPoolMap);
  EXPECT_LE(written.size(), 64u * 1024);
  EXPECT_NE(written.find(std::string(maxPoolAddressLength, 'k')), std::string::npos) << "the longest usable entry is kept";
  EXPECT_TRUE(written.ends_with(",null]}")) << written.substr(0, 200);
  std::array<poolTarget, 3> read = readPoolsFromConfig(files.paths);
  EXPECT_EQ(read[0].address, "pool:1");
  EXPECT_EQ(read[1].address, std::string(maxPoolAddressLength, 'k'));
}

TEST(PoolWriter, NothingToWriteWritesNothing) {
  clearTargets();
  tempPoolFiles files;
  savePoolMap(targets, files.paths);
  EXPECT_NE(access(files.paths.uiPoolMap.c_str(), F_OK), 0);
  EXPECT_NE(access(files.paths.configPoolMap.c_str(), F_OK), 0);
}

TEST(PoolWriter, MissingUiDirectoryStillWritesConfigCopy) {
  clearTargets();
  tempPoolFiles files;
  files.paths.uiPoolMap = files.root + "/no-such-dir/pool_map.json";
  setTarget(0, "pool:1", false);
  stderrCapture captured;
  savePoolMap(targets, files.paths);
  std::string log = captured.finish();
  EXPECT_NE(log.find("savePoolMap: write " + files.paths.uiPoolMap + " failed: open"), std::string::npos) << log;
  EXPECT_NE(files.read(files.paths.configPoolMap).find("pool:1"), std::string::npos);
  clearTargets();
}

mode_t createdMode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0644 & ~mask;
}

std::vector<std::string> filesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A directory that cannot be removed stands at the temporary name: the copy is written all the same,
// through a fresh name that the log tells, and nothing of it is left beside the copy.
TEST(PoolWriter, TemporaryNameInTheWayIsPassedOver) {
  tempPoolFiles files;
  const std::string& copy = files.paths.uiPoolMap;
  files.write(copy, "old contents");
  ASSERT_EQ(mkdir((copy + ".tmp").c_str(), 0755), 0);
  files.write(copy + ".tmp/inside", "keeps the directory from being removed");
  for (const char* contents : {"new contents", "newer contents"}) {
    stderrCapture captured;
    EXPECT_EQ(atomicWriteFile(copy, contents), "");
    std::string log = captured.finish();
    EXPECT_EQ(files.read(copy), contents);
    EXPECT_NE(log.find("atomicWriteFile: " + copy + ".tmp (Is a directory) is in the way; writing " + copy +
                       " through " + copy + ".tmp."),
              std::string::npos)
        << log;
    EXPECT_EQ(filesIn(files.root + "/ui"), (std::vector<std::string>{"pool_map.json", "pool_map.json.tmp"}));
    struct stat info{};
    ASSERT_EQ(stat(copy.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, createdMode());
  }

  // The usual case: the usual name, nothing logged.
  stderrCapture captured;
  EXPECT_EQ(atomicWriteFile(files.paths.configPoolMap, "fresh"), "");
  EXPECT_EQ(captured.finish(), "");
  EXPECT_EQ(files.read(files.paths.configPoolMap), "fresh");
  struct stat info{};
  ASSERT_EQ(stat(files.paths.configPoolMap.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, createdMode());
}

// No temporary file can be made at all (the usual name is taken, and a longer name than that is too
// long for the file system): the write fails, saying why for both, and the old file stays whole.
TEST(PoolWriter, FailedWriteLeavesOldFileIntact) {
  tempPoolFiles files;
  // The longest name that still leaves room for ".tmp", but not for ".tmp." and eight digits.
  const std::string copy = files.root + "/ui/" + std::string(NAME_MAX - 4, 'p');
  files.write(copy, "old contents");
  ASSERT_EQ(mkdir((copy + ".tmp").c_str(), 0755), 0);
  std::string error = atomicWriteFile(copy, "new contents");
  EXPECT_NE(error.find("open " + copy + ".tmp (Is a directory), then open " + copy + ".tmp."), std::string::npos)
      << error;
  EXPECT_NE(error.find(": File name too long"), std::string::npos) << error;
  EXPECT_EQ(files.read(copy), "old contents");
}

// Someone who can write a copy's directory plants its ".tmp" name, or puts a link at the copy's own
// name: the planted thing is never written through, the link is replaced by the new copy, and both
// copies are still written.
TEST(PoolWriter, PlantedTemporaryNeverReachesAnotherFile) {
  struct Case {
    const char* planted;
    std::function<int(const std::string& at, const std::string& victim)> plant;
    const char* suffix = ".tmp";  // where it is planted, after the copy's name
  };
  // The FIFO comes last: a writer that opens it would block for good.
  const Case cases[] = {
      {"symlink to a file", [](auto& at, auto& victim) { return symlink(victim.c_str(), at.c_str()); }},
      {"dangling symlink", [](auto& at, auto& victim) { return symlink((victim + ".new").c_str(), at.c_str()); }},
      {"hard link to a file", [](auto& at, auto& victim) { return link(victim.c_str(), at.c_str()); }},
      {"symlink as the copy", [](auto& at, auto& victim) { return symlink(victim.c_str(), at.c_str()); }, ""},
      {"hard link as the copy", [](auto& at, auto& victim) { return link(victim.c_str(), at.c_str()); }, ""},
      {"FIFO", [](auto& at, auto&) { return mkfifo(at.c_str(), 0644); }},
  };
  const std::string victimBytes = "root:x:0:0:root:/root:/bin/sh\n";
  for (const Case& c : cases) {
    clearTargets();
    tempPoolFiles files;
    const std::string victim = files.root + "/victim";
    files.write(victim, victimBytes);
    for (const std::string* copy : {&files.paths.uiPoolMap, &files.paths.configPoolMap})
      ASSERT_EQ(c.plant(*copy + c.suffix, victim), 0) << c.planted;
    setTarget(2, "pool:2", false);
    stderrCapture captured;
    savePoolMap(targets, files.paths);
    std::string log = captured.finish();

    ASSERT_EQ(files.read(victim), victimBytes) << c.planted;
    ASSERT_NE(access((victim + ".new").c_str(), F_OK), 0) << c.planted;
    EXPECT_EQ(log, "") << c.planted;
    for (const std::string* copy : {&files.paths.uiPoolMap, &files.paths.configPoolMap}) {
      EXPECT_NE(files.read(*copy).find("stratum+tcp://pool:2"), std::string::npos) << c.planted;
      struct stat info{};
      EXPECT_EQ(lstat(copy->c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode) && info.st_nlink == 1) << c.planted << ": " << *copy;
    }
  }
  clearTargets();
}

TEST(PoolWriter, FullDiskLeavesOldFileIntact) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  tempPoolFiles files;
  ASSERT_EQ(unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  std::string disk = files.root + "/disk";
  mkdir(disk.c_str(), 0755);
  ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k"), 0);
  std::string target = disk + "/pool_map.json";
  EXPECT_EQ(atomicWriteFile(target, "old map"), "");
  std::string filler = disk + "/filler";
  tempPoolFiles::write(filler, std::string(128 * 1024, 'x'));  // fills the disk

  std::string error = atomicWriteFile(target, std::string(8192, 'n'));
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  EXPECT_EQ(tempPoolFiles::read(target), "old map");

  unlink(filler.c_str());
  EXPECT_EQ(atomicWriteFile(target, "new map"), "");
  EXPECT_EQ(tempPoolFiles::read(target), "new map");
  umount2(disk.c_str(), MNT_DETACH);
}

TEST(PoolWriter, KilledWriterLeavesOldOrNewMap) {
  clearTargets();
  tempPoolFiles files;
  setTarget(0, "first:1", false);
  savePoolMap(targets, files.paths);
  const std::string first = files.read(files.paths.configPoolMap);
  std::mt19937 random(12345);
  int kills = 0;
  for (int round = 0; round < 200; ++round) {
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      for (int i = 0;; ++i) {
        setTarget(0, i % 2 ? "first:1" : "second-pool.example:2", false);
        savePoolMap(targets, files.paths);
      }
    }
    usleep(random() % 3000);
    kill(writer, SIGKILL);
    int status = 0;
    waitpid(writer, &status, 0);
    kills += WIFSIGNALED(status);
    for (const std::string* copy : {&files.paths.uiPoolMap, &files.paths.configPoolMap}) {
      std::string text = files.read(*copy);
      multiPoolMap map;
      ASSERT_TRUE(decodePoolMap(text, map)) << "round " << round << ": " << text;
      ASSERT_TRUE(text == first || text.find("second-pool.example:2") != std::string::npos) << text;
    }
  }
  EXPECT_EQ(kills, 200);
  std::printf("killed the writer %d times; every copy decoded as the old or the new map\n", kills);
  clearTargets();
}

}  // namespace
}  // namespace kavrin
