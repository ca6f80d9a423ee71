#include <array>
#include <filesystem>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fixed_values.hpp"
#include "support/daemon_test.hpp"
#include "support/open_gate.hpp"

namespace kavrin::test {
namespace {

using watcherTest = daemonTest;

std::string entry(unsigned slot, const std::string& real) {
  return "{\"proxy\":\"stratum+tcp://127.0.0.1:" + std::to_string(33300 + slot) + "\",\"real\":\"" + real + "\"}";
}

// Counts the watcher's polls: each opens the dashboard's copy once.
class pollCounter {
 public:
  explicit pollCounter(const std::string& uiDir) : events_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    ::inotify_add_watch(events_, uiDir.c_str(), IN_OPEN);
  }
  ~pollCounter() { ::close(events_); }
  bool waitFor(int polls, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int seen = 0;
    while (seen < polls && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{events_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      alignas(inotify_event) char buffer[4096];
      for (ssize_t n; (n = ::read(events_, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + n;) {
          auto* event = reinterpret_cast<inotify_event*>(at);
          if (event->len && std::string(event->name) == "pool_map.json") ++seen;
          at += sizeof(inotify_event) + event->len;
        }
      }
    }
    return seen >= polls;
  }

 private:
  int events_;
};

TEST_F(watcherTest, StartUpAppliesThePoolMapAndWritesBothCopiesOnce) {
  box.writeFile(box.uiDir() + "/pool_map.json",
                R"({"pools":[{"proxy":"x","real":"stratum+tcp://pool-a:1111"},null,{"real":"stratum+ssl://pool-c:443"}]})");
  box.start();
  waitUntilListening(box);
  EXPECT_GE(box.waitForLog("Slot 0 target changed: pool-a:1111 (TLS=false)", 3s), 0);
  EXPECT_GE(box.waitForLog("Slot 2 target changed: pool-c:443 (TLS=true)", 3s), 0);
  EXPECT_LT(box.waitForLog("Slot 1 target changed", 2s), 0);
  const std::string expected =
      "{\"pools\":[" + entry(0, "stratum+tcp://pool-a:1111") + ",null," + entry(2, "stratum+ssl://pool-c:443") + "]}";
  EXPECT_TRUE(eventually([&] { return box.readFile(box.configDir() + "/pool_map.json") == expected; }));
  EXPECT_EQ(box.readFile(box.uiDir() + "/pool_map.json"), expected);
  // Nothing changes afterwards, so neither copy is written again: through the next poll (seen as
  // the watcher's open of the dashboard's copy, up to the open of the poll after it) no copy is
  // renamed into place and no change is logged.
  std::array<int, 2> renames{};
  int polls = 0;
  int events = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(events, 0);
  ASSERT_GE(::inotify_add_watch(events, box.uiDir().c_str(), IN_OPEN | IN_MOVED_TO), 0);
  ASSERT_GE(::inotify_add_watch(events, box.configDir().c_str(), IN_MOVED_TO), 0);
  size_t linesBefore = box.logCount();
  eventually(
      [&] {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(events, buffer, sizeof buffer)) > 0;) {
          for (char* at = buffer; at < buffer + n;) {
            auto* event = reinterpret_cast<inotify_event*>(at);
            if (event->len && std::string(event->name) == "pool_map.json") {
              if (event->mask & IN_OPEN) ++polls;
              if (event->mask & IN_MOVED_TO) ++renames[event->wd - 1];
            }
            at += sizeof(inotify_event) + event->len;
          }
        }
        return polls >= 2;
      },
      12s);
  ::close(events);
  EXPECT_GE(polls, 2) << "the watcher did not poll again";
  EXPECT_EQ(renames[0], 0) << "the dashboard's copy was written again";
  EXPECT_EQ(renames[1], 0) << "the /config copy was written again";
  EXPECT_EQ(box.logCount(), linesBefore) << box.logText();

}

TEST_F(watcherTest, MinerConfigServesWhenNoPoolMapNamesAPool) {
  box.writeFile(box.configDir() + "/cgminer.conf",
                R"({"pools":[{"url":" stratum+tcp://first:1 ","user":"wallet.worker","pass":"hunter2"},)"
                R"({"url":"stratum+tcp://127.0.0.1:33301","user":"u","pass":"x"},{"url":"third:3"}]})");
  box.start();
  waitUntilListening(box);
  EXPECT_GE(box.waitForLog("Slot 0 target changed: first:1 (TLS=false)", 3s), 0);
  EXPECT_GE(box.waitForLog("Slot 2 target changed: third:3 (TLS=false)", 3s), 0);
  ASSERT_TRUE(eventually([&] { return !box.readFile(box.configDir() + "/pool_map.json").empty(); }));
  std::string everything = box.logText() + box.readFile(box.uiDir() + "/pool_map.json");
  EXPECT_EQ(everything.find("hunter2"), std::string::npos);
  EXPECT_EQ(everything.find("wallet.worker"), std::string::npos);
}

TEST_F(watcherTest, EditIsAppliedWithinAPollAndTheMinerMovesToTheNewPool) {
  fakePool oldPool(poolBehaviour::echo);
  fakePool newPool(poolBehaviour::upperEcho);
  startWithPoolMap({"", tcpUrl(oldPool), ""});
  miner client(33301);
  client.send("abc");
  ASSERT_EQ(client.receive(3), "abc");

  box.writeFile(box.uiDir() + "/pool_map.json", poolMapJson({"", tcpUrl(newPool), ""}));
  EXPECT_TRUE(client.waitClosed(7s)) << "the miner is dropped on a change";
  std::string address = "127.0.0.1:" + std::to_string(newPool.port());
  EXPECT_GE(box.waitForLog("Slot 1 target changed: " + address + " (TLS=false)", 3s), 0);
  miner again(33301);
  again.send("abc");
  EXPECT_EQ(again.receive(3), "ABC") << "the reconnect dials the new pool";
  EXPECT_TRUE(eventually([&] {
    return box.readFile(box.configDir() + "/pool_map.json").find(entry(1, "stratum+tcp://" + address)) != std::string::npos;
  }));
}

TEST_F(watcherTest, RemovedEntryKeepsTheTargetAndSchemeChangeIsApplied) {
  fakePool pool;
  startWithPoolMap({tcpUrl(pool), "", ""});
  std::string address = "127.0.0.1:" + std::to_string(pool.port());
  size_t mark = box.logCount();

  // The entry is removed from both copies: the slot keeps relaying to its pool.
  box.writeFile(box.configDir() + "/pool_map.json", R"({"pools":[null,{"real":"other:1"}]})");
  box.writeFile(box.uiDir() + "/pool_map.json", R"({"pools":[null,{"real":"other:1"}]})");
  ASSERT_GE(box.waitForLog("Slot 1 target changed: other:1", 7s, mark), 0);
  miner client(33300);
  client.send("kept");
  EXPECT_EQ(client.receive(4), "kept");
  ASSERT_TRUE(eventually([&] { return box.readFile(box.configDir() + "/pool_map.json").find(entry(1, "stratum+tcp://other:1")) != std::string::npos; }));

  // Only the scheme changes: TLS is asked for, so the miner must not stay on plain TCP.
  mark = box.logCount();
  box.writeFile(box.uiDir() + "/pool_map.json", poolMapJson({"stratum+ssl://" + address, "", ""}));
  EXPECT_GE(box.waitForLog("Slot 0 target changed: " + address + " (TLS=true)", 7s, mark), 0) << box.logText();
  EXPECT_TRUE(client.waitClosed(2s));
  EXPECT_TRUE(eventually([&] {
    return box.readFile(box.configDir() + "/pool_map.json").find(entry(0, "stratum+ssl://" + address)) != std::string::npos;
  }));
}



// The next poll reads a /set back from the copies it wrote: that is what the slot has already, so
// the miner who reconnected to the new pool is not dropped a second time. A real edit still is.
TEST_F(watcherTest, SetReadBackDropsTheMinerOnce) {
  fakePool first(poolBehaviour::echo);
  fakePool second(poolBehaviour::upperEcho);
  fakePool third(poolBehaviour::echo);
  startWithPoolMap({"", tcpUrl(first), ""});
  miner before(33301);
  before.send("a");
  ASSERT_EQ(before.receive(1), "a");

  std::string secondAddress = "127.0.0.1:" + std::to_string(second.port());
  auto reply = httpExchange(getRequest("/set?url=stratum%2Btcp%3A%2F%2F127.0.0.1%3A" + std::to_string(second.port()) + "&slot=1"));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->body, "ok");
  EXPECT_TRUE(before.waitClosed(2s));
  size_t mark = box.logCount();
  miner after(33301);
  after.send("abc");
  ASSERT_EQ(after.receive(3), "ABC");

  pollCounter polls(box.uiDir());
  ASSERT_TRUE(polls.waitFor(2, 12s)) << "the watcher did not poll twice";
  after.send("def");
  EXPECT_EQ(after.receive(3), "DEF") << "the miner was dropped again by the read-back";
  EXPECT_FALSE(after.ended());
  EXPECT_LT(box.waitForLog("Slot 1 target changed", 0ms, mark), 0) << box.logText();
  EXPECT_NE(box.readFile(box.uiDir() + "/pool_map.json").find(secondAddress), std::string::npos);

  std::string thirdAddress = "127.0.0.1:" + std::to_string(third.port());
  box.writeFile(box.uiDir() + "/pool_map.json", poolMapJson({"", tcpUrl(third), ""}));
  EXPECT_TRUE(after.waitClosed(7s)) << "a real edit moves the miner";
  EXPECT_GE(box.waitForLog("Slot 1 target changed: " + thirdAddress + " (TLS=false)", 3s, mark), 0) << box.logText();
}

// Two switches of a slot close together: the watcher's read of the files lands after the second
// /set was stored but before its write. What it read must not undo the switch answered "ok" (the
// slot would relay to one pool while the files name another). The watcher's open of the
// dashboard's copy is held until the second switch is stored.
TEST_F(watcherTest, ReadBeforeASwitchIsWrittenDoesNotUndoIt) {
  fakePool original(poolBehaviour::echo);
  fakePool edited(poolBehaviour::echo);
  fakePool chosen(poolBehaviour::upperEcho);
  startWithPoolMap({"", tcpUrl(original), ""});
  // A pool map that differs from what the watcher last applied, moved in once the gate stands:
  // the watcher reads it only when let through.
  const std::string staged = box.root() + "/stale.json";
  box.writeFile(staged, poolMapJson({"", tcpUrl(edited), ""}));
  openGate gate(box.uiDir());
  if (!gate.ready() && *KAVRIN_EMULATOR) GTEST_SKIP() << "no fanotify under qemu-user";
  ASSERT_TRUE(gate.ready()) << "fanotify permission events: " << std::strerror(errno);
  ASSERT_EQ(::rename(staged.c_str(), (box.uiDir() + "/pool_map.json").c_str()), 0);
  ASSERT_TRUE(gate.holdOpenBy(box.pid(), 7s)) << "the watcher did not poll\n" << box.logText();

  miner dashboard(33380);
  dashboard.send(getRequest("/set?slot=1&url=" + std::string("stratum%2Btcp%3A%2F%2F127.0.0.1%3A") +
                            std::to_string(chosen.port())));
  ASSERT_GE(box.waitForLog("HTTP API: slot 1 -> 127.0.0.1:" + std::to_string(chosen.port()), 3s), 0) << box.logText();
  gate.lift();
  auto reply = readHttpResponse(dashboard, false, 5s);
  ASSERT_TRUE(reply && reply->body == "ok") << box.logText();

  miner client(33301);
  client.send("abc");
  EXPECT_EQ(client.receive(3), "ABC") << "the slot went back to what the watcher read\n" << box.logText();
  EXPECT_NE(box.readFile(box.configDir() + "/pool_map.json").find(std::to_string(chosen.port())), std::string::npos);
  EXPECT_EQ(edited.accepted(), 0);
}

// What may be planted at the dashboard's copy of the pool map, and why it is not read.
struct plantedKind {
  const char* name;
  const char* why;
  void (*plant)(const std::string& path);
};

const plantedKind plantedKinds[] = {
    {"Fifo", "not a regular file", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
    {"Directory", "not a regular file", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }},
    {"LinkToDevZero", "not a regular file",
     [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }},
    {"SparseHundredMegabytes", "larger than 65536 bytes",
     [](const std::string& path) {
       int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
       ASSERT_GE(fd, 0);
       EXPECT_EQ(::ftruncate(fd, 100 << 20), 0);
       ::close(fd);
     }},
};

size_t countLines(sandbox& box, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : box.logLines()) count += line.find(text) != std::string::npos;
  return count;
}

void PrintTo(const plantedKind& kind, std::ostream* out) { *out << kind.name; }

class plantedFileTest : public daemonTest, public ::testing::WithParamInterface<plantedKind> {
 protected:
  // Waits until the watcher has opened the /config copy this many times more: its polls, while
  // the dashboard's copy is refused.
  bool waitForPolls(int polls, std::chrono::seconds timeout) {
    int events = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (events < 0 || ::inotify_add_watch(events, box.configDir().c_str(), IN_OPEN) < 0) return false;
    int seen = 0;
    eventually(
        [&] {
          alignas(inotify_event) char buffer[4096];
          for (ssize_t n; (n = ::read(events, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
              auto* event = reinterpret_cast<inotify_event*>(at);
              seen += event->len && std::string(event->name) == "pool_map.json";
              at += sizeof(inotify_event) + event->len;
            }
          }
          return seen >= polls;
        },
        timeout);
    ::close(events);
    return seen >= polls;
  }
};

// Whatever is planted at the dashboard's copy, at start or while running, the daemon neither waits
// on it nor reads it whole: the slots open, /set answers at once, the /config copy is used, and
// the log says so once, not at every poll. The dashboard's directory is read-only to the daemon,
// as on a firmware image, so that its own writes leave what is planted in place.
TEST_P(plantedFileTest, NeitherStallsTheDaemonNorIsRead) {
  const plantedKind& kind = GetParam();
  const std::string ui = box.uiDir() + "/pool_map.json", config = box.configDir() + "/pool_map.json";
  const std::string ignoring = std::string("Ignoring ") + uiPoolMapPath + ": " + kind.why;
  fakePool atStart(poolBehaviour::echo), whileRunning(poolBehaviour::upperEcho), chosen;
  // Slot 1 stays on the pool the files name, so that the watcher never writes while the test edits.
  auto setAnswersAtOnce = [&] {
    auto start = std::chrono::steady_clock::now();
    auto reply = httpExchange(getRequest("/set?url=127.0.0.1:" + std::to_string(chosen.port()) + "&slot=1"));
    EXPECT_TRUE(reply && reply->body == "ok") << box.logText();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << box.logText();
  };
  auto relaysTo = [](const std::string& expected) {
    miner client(33300);
    client.send("abc");
    return client.receive(3) == expected;
  };
  const std::string uiDirectory = std::filesystem::path(uiPoolMapPath).parent_path();
  ASSERT_EQ(::mount(nullptr, uiDirectory.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);

  kind.plant(ui);
  box.writeFile(config, poolMapJson({tcpUrl(atStart), tcpUrl(chosen), ""}));
  box.start();
  waitUntilListening(box);
  EXPECT_GE(box.waitForLog(ignoring, 1s), 0) << box.logText();
  EXPECT_TRUE(relaysTo("abc")) << box.logText();
  setAnswersAtOnce();

  std::filesystem::remove_all(ui);
  EXPECT_GE(box.waitForLog(std::string("No longer ignoring ") + uiPoolMapPath + ": gone", 7s), 0) << box.logText();
  kind.plant(ui);
  box.writeFile(config, poolMapJson({tcpUrl(whileRunning), tcpUrl(chosen), ""}));
  EXPECT_GE(box.waitForLog("Slot 0 target changed: 127.0.0.1:" + std::to_string(whileRunning.port()), 7s), 0)
      << box.logText();
  EXPECT_TRUE(relaysTo("ABC")) << box.logText();
  setAnswersAtOnce();
  EXPECT_TRUE(waitForPolls(2, 12s)) << box.logText();
  EXPECT_EQ(countLines(box, ignoring), 2u) << "one line each time it was planted\n" << box.logText();
}

INSTANTIATE_TEST_SUITE_P(Planted, plantedFileTest, ::testing::ValuesIn(plantedKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// Firmwares keep the pool map behind a link: a link to a regular file is read as the file.
TEST_F(watcherTest, LinkToARegularFileIsRead) {
  fakePool pool(poolBehaviour::upperEcho);
  box.writeFile(box.root() + "/pool_map.real", poolMapJson({tcpUrl(pool), "", ""}));
  ASSERT_EQ(::symlink((box.root() + "/pool_map.real").c_str(), (box.uiDir() + "/pool_map.json").c_str()), 0);
  box.start();
  waitUntilListening(box);
  miner client(33300);
  client.send("abc");
  EXPECT_EQ(client.receive(3), "ABC") << box.logText();
  EXPECT_EQ(countLines(box, "Ignoring"), 0u) << box.logText();
}

}  // namespace
}  // namespace kavrin::test
