// Faults, load and hostile peers against the real daemon; each prints its figures.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <regex>
#include <stdexcept>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fixed_values.hpp"
#include "poolconfig/documents.hpp"
#include "support/daemon_test.hpp"

namespace kavrin::test {
namespace {

using faultTest = daemonTest;

#ifdef KAVRIN_SANITIZED
constexpr bool sanitizedBuild = true;
#else
constexpr bool sanitizedBuild = false;
#endif

std::string urlFor(const fakePool& pool) { return "127.0.0.1%3A" + std::to_string(pool.port()); }

size_t openDescriptors(pid_t pid) {
  size_t count = 0;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  while (dir && readdir(dir)) ++count;
  if (dir) closedir(dir);
  return count;
}

long residentKb(sandbox& box) {
  std::string status = box.readFile("/proc/" + std::to_string(box.pid()) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// The daemon is killed at random moments while it rewrites the pool map for switches: every copy
// on disk always decodes and names the old or the new pool, and the next start relays from it.
TEST_F(faultTest, PowerCutsDuringPoolMapRewrites) {
  fakePool plain(poolBehaviour::echo), upper(poolBehaviour::upperEcho);
  const std::string plainReal = "stratum+tcp://127.0.0.1:" + std::to_string(plain.port());
  const std::string upperReal = "stratum+tcp://127.0.0.1:" + std::to_string(upper.port());
  box.writeFile(box.uiDir() + "/pool_map.json", poolMapJson({"", plainReal, ""}));
  const int rounds = std::getenv("KAVRIN_POWER_CUTS") ? std::atoi(std::getenv("KAVRIN_POWER_CUTS")) : 100;
  std::mt19937 random(2026);
  std::atomic<int> acknowledged{0};
  bool switchOnDisk = false;  // a copy seen naming the pool the first switch goes to
  for (int round = 0; round < rounds; ++round) {
    box.start();
    waitUntilListening(box);
    std::atomic<bool> stop{false};
    std::thread switcher([&] {
      // The daemon is killed in the middle of this on purpose: a send then fails (reset by the
      // dying daemon), which ends the round's requests like a missing reply.
      try {
        miner api(33380);
        for (int i = 0; !stop && api.connected(); ++i) {
          api.send(getRequest("/set?slot=1&url=" + urlFor(i % 2 ? plain : upper)));
          auto reply = readHttpResponse(api, false, 2s);
          if (!reply) break;
          ++acknowledged;
        }
      } catch (const std::runtime_error&) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
    box.stop(SIGKILL);
    stop = true;
    switcher.join();
    for (const std::string& copy : {box.uiDir() + "/pool_map.json", box.configDir() + "/pool_map.json"}) {
      std::string text = box.readFile(copy);
      if (text.empty() && round == 0) continue;  // killed before the first write ever finished
      multiPoolMap map;
      ASSERT_TRUE(decodePoolMap(text, map)) << "round " << round << ", " << copy << ": " << text;
      ASSERT_TRUE(map.Pools[1]) << text;
      ASSERT_TRUE(map.Pools[1]->Real == plainReal || map.Pools[1]->Real == upperReal) << text;
      switchOnDisk = switchOnDisk || map.Pools[1]->Real == upperReal;
    }
  }
  // Switches reached the disk, or every copy above trivially held the first map.
  EXPECT_TRUE(switchOnDisk) << acknowledged << " switches acknowledged";
  box.start();
  waitUntilListening(box);
  multiPoolMap map;
  ASSERT_TRUE(decodePoolMap(box.readFile(box.uiDir() + "/pool_map.json"), map));
  miner client(33301);
  client.send("share");
  EXPECT_EQ(client.receive(5), map.Pools[1]->Real == plainReal ? "share" : "SHARE") << box.logText();
  std::printf("power cuts: %d kills survived, %d switches acknowledged, every copy the old or the new map\n", rounds,
              acknowledged.load());
}

// The steps of one switch as strace shows them, from its request up to its reply: "unlink PATH",
// "open PATH FLAGS" for the open of a temporary file with those of O_CREAT, O_EXCL and O_NOFOLLOW
// it was given, "sync PATH" for an fsync of a file or directory, "rename PATH" for a rename onto
// PATH, then "reply". A fresh temporary name's random part shows as "*".
std::vector<std::string> switchSteps(const std::vector<std::string>& trace, const std::string& request) {
  static const std::regex sync(R"re(^\d+ +f(?:data)?sync\(\d+<([^>]*)>)re");
  static const std::regex rename(R"re(^\d+ +rename(?:at2?)?\(.*"[^"]*".*"([^"]*)")re");
  static const std::regex unlink(R"re(^\d+ +unlink(?:at)?\(.*"([^"]*\.tmp(?:\.[0-9a-f]{8})?)")re");
  static const std::regex open(R"re(^\d+ +open(?:at)?\(.*"([^"]*\.tmp(?:\.[0-9a-f]{8})?)", ([A-Z_|]+))re");
  static const std::regex freshName(R"re(\.tmp\.[0-9a-f]{8}$)re");
  auto path = [](const std::ssub_match& text) { return std::regex_replace(text.str(), freshName, ".tmp.*"); };
  std::vector<std::string> steps;
  bool requested = false;
  for (const std::string& line : trace) {
    std::smatch match;
    if (line.find("recv") != std::string::npos && line.find(request) != std::string::npos) {
      requested = true;
    } else if (!requested) {
      continue;
    } else if (std::regex_search(line, match, sync)) {
      steps.push_back("sync " + path(match[1]));
    } else if (std::regex_search(line, match, rename)) {
      steps.push_back("rename " + match[1].str());
    } else if (std::regex_search(line, match, unlink)) {
      steps.push_back("unlink " + path(match[1]));
    } else if (std::regex_search(line, match, open)) {
      std::string flags;
      for (const char* flag : {"O_CREAT", "O_EXCL", "O_NOFOLLOW"})
        if (("|" + match[2].str() + "|").find("|" + std::string(flag) + "|") != std::string::npos)
          flags += (flags.empty() ? " " : "|") + std::string(flag);
      steps.push_back("open " + path(match[1]) + flags);
    } else if (line.find("send") != std::string::npos && line.find("\"HTTP/1.1 200 ") != std::string::npos) {
      steps.push_back("reply");
      break;
    }
  }
  return steps;
}

// A switch is on disk before it is answered, for both copies: the file's data flushed, the rename,
// the directory flushed (else a power cut can bring back the old name), and only then the reply.
// The temporary file is made afresh, exclusively and without following a link: whatever was
// planted at its name between the unlink and the open makes the open fail instead of being written.
// The same when a directory stands at the usual temporary name and the copy goes through a fresh one.
TEST_F(faultTest, SwitchIsOnDiskBeforeItsReply) {
  if (*KAVRIN_EMULATOR) GTEST_SKIP() << "strace would trace the emulator's calls, not the daemon's";
  if (std::system("strace -V >/dev/null 2>&1") != 0) {
    if (std::getenv("KAVRIN_REQUIRE_BLACKBOX")) FAIL() << "strace is not installed";
    GTEST_SKIP() << "strace is not installed";
  }
  fakePool pool;
  startWithPoolMap({tcpUrl(pool), "", ""});
  for (bool nameInTheWay : {false, true}) {
    std::vector<std::string> expected;
    // Each directory as the test reaches it and as the daemon names it.
    for (const auto& [reached, directory] : {std::pair{box.uiDir(), std::string("/usr/share/wexal/ui")},
                                             std::pair{box.configDir(), std::string("/config")}}) {
      const std::string copy = directory + "/pool_map.json";
      if (nameInTheWay) {
        ASSERT_EQ(mkdir((reached + "/pool_map.json.tmp").c_str(), 0755), 0);
        expected.insert(expected.end(), {"unlink " + copy + ".tmp", "open " + copy + ".tmp O_CREAT|O_EXCL|O_NOFOLLOW",
                                         "open " + copy + ".tmp.* O_CREAT|O_EXCL|O_NOFOLLOW", "sync " + copy + ".tmp.*"});
      } else {
        expected.insert(expected.end(), {"unlink " + copy + ".tmp", "open " + copy + ".tmp O_CREAT|O_EXCL|O_NOFOLLOW",
                                         "sync " + copy + ".tmp"});
      }
      expected.insert(expected.end(), {"rename " + copy, "sync " + directory});
    }
    syscallTrace trace(box.pid(),
                       "open,openat,unlink,unlinkat,fsync,fdatasync,rename,renameat,renameat2,recvfrom,recvmsg,sendto,"
                       "sendmsg",
                       box.root() + "/strace.out");
    const std::string url = "traced-pool%3A" + std::to_string(nameInTheWay ? 2 : 1);
    auto reply = httpExchange(getRequest("/set?slot=1&url=" + url));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "ok");
    std::vector<std::string> lines = trace.finish();

    std::vector<std::string> steps = switchSteps(lines, "GET /set?slot=1&url=" + url);
    std::string shown;
    for (const std::string& line : lines) shown += line + "\n";
    // The watcher may rewrite once more before the reply; the switch's own steps come first.
    ASSERT_GE(steps.size(), expected.size() + 1) << shown;
    EXPECT_EQ(std::vector(steps.begin(), steps.begin() + expected.size()), expected) << shown;
    EXPECT_EQ(steps.back(), "reply") << shown;
  }
}

// A full /config, then a read-only one: writes fail with their log line, the old file is intact,
// relaying goes on, and writes succeed again once the disk is usable.
TEST_F(faultTest, FullAndReadOnlyConfigDirectory) {
  fakePool pool, other(poolBehaviour::upperEcho);
  ASSERT_EQ(mount("tmpfs", "/config", "tmpfs", 0, "size=64k"), 0);
  const std::string oldMap = poolMapJson({tcpUrl(pool), "", ""});
  box.writeFile("/config/pool_map.json", oldMap);
  box.writeFile("/config/filler", std::string(60 * 1024, 'x'));
  // Fill the last pages too.
  for (int i = 0; i < 64; ++i) {
    FILE* out = std::fopen(("/config/filler" + std::to_string(i)).c_str(), "w");
    if (!out) break;
    bool full = std::fwrite(std::string(4096, 'x').data(), 1, 4096, out) < 4096;
    full |= std::fclose(out) != 0;
    if (full) break;
  }
  box.start();
  waitUntilListening(box);
  ASSERT_GE(box.waitForLog("savePoolMap: write /config/pool_map.json failed: ", 3s), 0) << box.logText();
  EXPECT_EQ(box.readFile("/config/pool_map.json"), oldMap);
  miner client(33300);
  client.send("ping");
  EXPECT_EQ(client.receive(4), "ping");

  auto reply = httpExchange(getRequest("/set?slot=1&url=" + urlFor(other)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ok");
  EXPECT_NE(box.readFile(box.uiDir() + "/pool_map.json").find(std::to_string(other.port())), std::string::npos);
  EXPECT_EQ(box.readFile("/config/pool_map.json"), oldMap);

  std::filesystem::remove("/config/filler");
  for (int i = 0; i < 64; ++i) std::filesystem::remove("/config/filler" + std::to_string(i));
  reply = httpExchange(getRequest("/set?slot=1&url=" + urlFor(other)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(box.readFile("/config/pool_map.json"), box.readFile(box.uiDir() + "/pool_map.json"));

  ASSERT_EQ(mount(nullptr, "/config", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  const std::string before = box.readFile("/config/pool_map.json");
  size_t mark = box.logCount();
  reply = httpExchange(getRequest("/set?slot=2&url=" + urlFor(pool)));
  ASSERT_TRUE(reply);
  EXPECT_GE(box.waitForLog("savePoolMap: write /config/pool_map.json failed: open /config/pool_map.json.tmp: "
                           "Read-only file system",
                           2s, mark),
            0)
      << box.logText();
  EXPECT_EQ(box.readFile("/config/pool_map.json"), before);
  miner again(33302);
  again.send("still");
  EXPECT_EQ(again.receive(5), "still");

  ASSERT_EQ(mount(nullptr, "/config", nullptr, MS_REMOUNT, nullptr), 0);
  reply = httpExchange(getRequest("/set?slot=2&url=" + urlFor(pool)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(box.readFile("/config/pool_map.json"), box.readFile(box.uiDir() + "/pool_map.json"));
}

// Something the daemon cannot remove stands at each copy's temporary name: a switch still reaches
// both copies, through names of their own that the log tells, so a restart keeps the new pool
// rather than reading the stale dashboard copy back.
TEST_F(faultTest, TemporaryNameInTheWayDoesNotUndoASwitchAtRestart) {
  fakePool oldPool(poolBehaviour::echo), newPool(poolBehaviour::upperEcho);
  startWithPoolMap({tcpUrl(oldPool), "", ""});
  const std::array<std::string, 2> directories = {box.uiDir(), box.configDir()};
  for (const std::string& directory : directories) {
    ASSERT_EQ(mkdir((directory + "/pool_map.json.tmp").c_str(), 0755), 0);
    box.writeFile(directory + "/pool_map.json.tmp/inside", "");
  }
  size_t mark = box.logCount();
  auto reply = httpExchange(getRequest("/set?slot=0&url=" + urlFor(newPool)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ok");
  for (std::string copy : {"/usr/share/wexal/ui/pool_map.json", "/config/pool_map.json"}) {
    EXPECT_GE(box.waitForLog("atomicWriteFile: " + copy + ".tmp (Is a directory) is in the way; writing " + copy +
                                 " through " + copy + ".tmp.",
                             2s, mark),
              0)
        << box.logText();
  }
  EXPECT_EQ(box.stop(SIGTERM), 0);

  box.start();
  waitUntilListening(box);
  miner client(33300);
  client.send("share");
  EXPECT_EQ(client.receive(5), "SHARE") << "the restart went back to the old pool\n" << box.logText();
  const std::string newReal = "stratum+tcp://127.0.0.1:" + std::to_string(newPool.port());
  for (const std::string& directory : directories) {
    multiPoolMap map;
    std::string text = box.readFile(directory + "/pool_map.json");
    ASSERT_TRUE(decodePoolMap(text, map)) << text;
    ASSERT_TRUE(map.Pools[0]) << text;
    EXPECT_EQ(map.Pools[0]->Real, newReal) << directory;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"pool_map.json", "pool_map.json.tmp"})) << "left behind in " << directory;
  }
}

// Miners come and go on all three slots while the pools switch under them, through the endpoint
// and through file edits: every byte that comes back is exact, and descriptors and memory return.
TEST_F(faultTest, SessionChurnWhileTargetsSwitch) {
  std::vector<std::unique_ptr<fakePool>> pools;
  for (int i = 0; i < 4; ++i) pools.push_back(std::make_unique<fakePool>());
  startWithPoolMap({tcpUrl(*pools[0]), tcpUrl(*pools[1]), tcpUrl(*pools[2])});
  {
    miner warm(33300);
    warm.send("warm");
    ASSERT_EQ(warm.receive(4), "warm");
  }
  // The warm-up session's sockets are closed right after its end is logged, and the file thread
  // holds a pool map open now and then: the idle count is the lowest of a few readings after it.
  ASSERT_GE(box.waitForLog("Slot 0: session ended for", 3s), 0) << box.logText();
  size_t idleFds = openDescriptors(box.pid());
  for (int reading = 0; reading < 20; ++reading) {
    std::this_thread::sleep_for(10ms);
    idleFds = std::min(idleFds, openDescriptors(box.pid()));
  }
  const long idleRss = residentKb(box);

  std::atomic<bool> stop{false};
  std::atomic<long> sessions{0}, bytesChecked{0}, dropped{0}, corrupt{0};
  std::vector<std::thread> miners;
  for (int worker = 0; worker < 6; ++worker) {
    miners.emplace_back([&, worker] {
      std::mt19937 random(static_cast<unsigned>(worker));
      while (!stop) {
        miner client(static_cast<unsigned short>(33300 + random() % 3));
        if (!client.connected()) continue;
        ++sessions;
        for (int message = 0; message < 4; ++message) {
          std::string bytes(1 + random() % 4096, '\0');
          for (char& c : bytes) c = static_cast<char>(random());
          try {
            client.send(bytes);
          } catch (const std::exception&) {
            ++dropped;
            break;
          }
          std::string echoed = client.receive(bytes.size(), 3s);
          if (echoed != bytes.substr(0, echoed.size())) ++corrupt;
          bytesChecked += static_cast<long>(echoed.size());
          if (echoed.size() < bytes.size()) {
            ++dropped;  // a switch dropped this miner: what did arrive was exact
            break;
          }
        }
      }
    });
  }
  std::thread switcher([&] {
    std::mt19937 random(99);
    for (int i = 0; i < 40 && !stop; ++i) {
      const fakePool& pool = *pools[random() % pools.size()];
      if (i % 8 == 7)
        box.writeFile(box.uiDir() + "/pool_map.json", poolMapJson({tcpUrl(pool), tcpUrl(pool), tcpUrl(pool)}));
      else
        httpExchange(getRequest("/set?slot=" + std::to_string(random() % 3) + "&url=" + urlFor(pool)));
      std::this_thread::sleep_for(100ms);
    }
  });
  switcher.join();
  stop = true;
  for (auto& thread : miners) thread.join();

  EXPECT_EQ(corrupt.load(), 0);
  // A native build runs about 3,000 sessions here in those 4 s; emulated and sanitized builds far fewer.
  const bool native = !*KAVRIN_EMULATOR && !sanitizedBuild;
  EXPECT_GT(sessions.load(), native ? 1000 : 100);
  EXPECT_TRUE(eventually([&] { return openDescriptors(box.pid()) <= idleFds; }, 5s))
      << openDescriptors(box.pid()) << " descriptors open, " << idleFds << " when idle";
  long afterRss = residentKb(box);
  // Under an emulator the RSS is mostly the emulator's translation cache, and a sanitizer keeps
  // freed memory in quarantine: printed, not judged.
  if (native) {
    EXPECT_LT(afterRss, idleRss + 1024) << "RSS " << afterRss << " kB after churn, " << idleRss << " kB idle";
  }
  EXPECT_TRUE(box.running());
  std::printf("churn: %ld sessions, %ld dropped by switches, %ld bytes checked exact; fds %zu -> %zu, RSS %ld -> %ld kB\n",
              sessions.load(), dropped.load(), bytesChecked.load(), idleFds, openDescriptors(box.pid()), idleRss,
              afterRss);
}

// A pool that resets mid-stream and one that never answers each affect their own session only.
TEST_F(faultTest, UpstreamFaultsEndOnlyTheirOwnSession) {
  fakePool resetting(poolBehaviour::resetOnData), silent(poolBehaviour::silent), healthy;
  startWithPoolMap({tcpUrl(resetting), tcpUrl(silent), tcpUrl(healthy)});
  miner good(33302), quiet(33301), reset(33300);
  good.send("a");
  ASSERT_EQ(good.receive(1), "a");
  reset.send("share");
  EXPECT_TRUE(reset.waitClosed(3s));
  EXPECT_GE(box.waitForLog("Slot 0: session ended for 127.0.0.1:" + std::to_string(resetting.port()), 2s), 0);
  quiet.send("share");
  EXPECT_EQ(quiet.receive(1, 500ms), "") << "a silent pool leaves its miner waiting";
  good.send("b");
  EXPECT_EQ(good.receive(1), "b");
  EXPECT_LT(box.waitForLog("Slot 1: session ended", 2s), 0);
  EXPECT_LT(box.waitForLog("Slot 2: session ended", 2s), 0);
}

// 10,000 connections from one hostile client, all left open: idle, half a request, or a body that
// never ends. The endpoint keeps a bounded number, the relay relays, a fresh /set gets through, and
// the daemon's descriptors and memory stay bounded.
TEST_F(faultTest, HostileHttpCrowdIsBounded) {
  rlimit files{20000, 20000};
  setrlimit(RLIMIT_NOFILE, &files);
  fakePool pool;
  startWithPoolMap({tcpUrl(pool), "", ""});
  miner client(33300);
  const std::string share = "{\"id\":1,\"method\":\"mining.submit\"}\n";
  auto medianRoundTrip = [&] {
    std::vector<double> samples;
    for (int i = 0; i < 300; ++i) {
      auto start = std::chrono::steady_clock::now();
      client.send(share);
      EXPECT_EQ(client.receive(share.size()), share);
      samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
  };
  double idle = medianRoundTrip();
  const size_t idleFds = openDescriptors(box.pid());
  const long idleRss = residentKb(box);

  const int attempts = 10000;
  // The last connections stay open on the daemon's side: theirs are the bodies it must read past.
  const std::string endlessBody = "POST /set?url=a%3A1 HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n";
  const std::string bodyPiece(512 * 1024, 'b');
  std::vector<std::unique_ptr<miner>> crowd;
  for (int i = 0; i < attempts; ++i) {
    crowd.push_back(std::make_unique<miner>(33380));
    try {
      if (i >= attempts - static_cast<int>(apiMaxConnections))
        crowd.back()->send(endlessBody + bodyPiece);
      else if (i % 2)
        crowd.back()->send("GET /set?url=a%3A1 HTTP/1.1\r\nHost:");  // never finished
    } catch (const std::exception&) {
      // already closed by the daemon to make room
    }
  }
  // Accepted in order: once this is answered, the daemon has taken in the whole crowd.
  auto reply = httpExchange(getRequest("/set?url=pool%3A1&slot=2"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ok");
  double crowded = medianRoundTrip();
  const size_t crowdFds = openDescriptors(box.pid());
  const long crowdRss = residentKb(box);
  size_t closedByDaemon = 0;
  for (auto& hostile : crowd) closedByDaemon += !hostile->connected() || hostile->waitClosed(2ms);

  EXPECT_LE(crowdFds, idleFds + apiMaxConnections);
  EXPECT_GE(closedByDaemon, attempts - apiMaxConnections);
  if (!*KAVRIN_EMULATOR && !sanitizedBuild) {
    EXPECT_LT(crowdRss, idleRss + 8192) << "RSS " << crowdRss << " kB with the crowd, " << idleRss << " kB idle";
  }
  EXPECT_TRUE(box.running());
  std::printf("crowd: %d connections, %zu closed by the daemon; fds %zu idle -> %zu; RSS %ld -> %ld kB; "
              "round trip median %.0f -> %.0f us\n",
              attempts, closedByDaemon, idleFds, crowdFds, idleRss, crowdRss, idle, crowded);
}

#ifdef KAVRIN_LEAK_CONTROL_BINARY
// The control for every test's tear-down: a daemon with a deliberate leak, ended the same way, is
// reported. Without its leak check at exit (the exit skips atexit handlers) it would end as clean.
TEST_F(faultTest, LeakCheckAtExitReportsALeak) {
  box.useDaemon(KAVRIN_LEAK_CONTROL_BINARY);
  box.start();
  waitUntilListening(box);
  std::string problems = endDaemon();
  EXPECT_NE(problems.find("the daemon's exit status after SIGTERM: "), std::string::npos) << problems;
  EXPECT_NE(problems.find("the daemon reported: ==" + std::to_string(box.pid()) + "==ERROR: LeakSanitizer: detected memory leaks"),
            std::string::npos)
      << problems << box.logText();
  EXPECT_GE(box.waitForLog("Direct leak of 4242 byte(s) in 1 object(s)", 0s), 0) << box.logText();
}
#endif

}  // namespace
}  // namespace kavrin::test
