// A reader of standard error that stops (a stuck logger, a journal that does not read) while a
// client on the LAN floods the endpoint with refused /set requests: the slots relay on, and the
// log stays whole, bounded and honest about what it dropped.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "core/fixed_values.hpp"
#include "support/daemon_test.hpp"

namespace kavrin::test {
namespace {

using steady = std::chrono::steady_clock;

#ifdef KAVRIN_SANITIZED
constexpr bool sanitizedBuild = true;
#else
constexpr bool sanitizedBuild = false;
#endif

// What a hostile page's script or a LAN client sends: a browser's User-Agent and an Origin of
// another site, 8 KB long, just inside the endpoint's header limit.
const std::string refusedSet = "GET /set?url=127.0.0.1%3A3333&slot=1 HTTP/1.1\r\nHost: 127.0.0.1:33380\r\n"
                               "User-Agent: Mozilla/5.0\r\nOrigin: http://e" +
                               std::string(8000, 'v') + ".test\r\n\r\n";

// Keeps one connection sending refused /set, a few at a time, as fast as the answers come back.
void floodRefusals(const std::atomic<bool>& flooding, std::atomic<std::uint64_t>& refused) {
  constexpr int pipelined = 1;
  std::string batch;
  for (int i = 0; i < pipelined; ++i) batch += refusedSet;
  while (flooding) {
    miner connection(apiPort);
    if (!connection.connected()) continue;
    std::string answers;
    char chunk[65536];
    while (flooding) {
      connection.send(batch);
      int seen = 0;
      answers.clear();
      while (seen < pipelined) {
        ssize_t n = ::recv(connection.descriptor(), chunk, sizeof chunk, 0);
        if (n <= 0) break;
        answers.append(chunk, static_cast<size_t>(n));
        size_t at = 0;
        seen = 0;
        while ((at = answers.find("HTTP/1.1 403", at)) != std::string::npos) ++seen, ++at;
      }
      if (seen < pipelined) break;
      refused += pipelined;
    }
  }
}

// Miners coming and going on a slot: four log lines each, enough to fill any pipe.
void churnSessions(const std::atomic<bool>& churning, unsigned short port) {
  while (churning) {
    miner passing(port);
    passing.send("x");
    passing.receive(1, 1s);
  }
}

// The reader of standard error stops for 15 s while four connections send refused /set as fast as
// they can and miners come and go on slot 1: a miner on slot 0 echoing every 50 ms is answered
// within 100 ms throughout. Then every line is whole and at most logLineLimit bytes, the dropped
// lines are said and counted in /metrics, the refusals are said once a second with the rest
// counted, the flood's log stays under 2 MB, and SIGTERM with the reader stopped still writes
// every queued line once it reads again.
TEST_F(daemonTest, StoppedLogReaderHoldsUpNoSlot) {
  fakePool pool, passingPool;
  startWithPoolMap({tcpUrl(pool), tcpUrl(passingPool), ""});
  miner echoing(slotBasePort);
  echoing.send("ready");
  ASSERT_EQ(echoing.receive(5, 5s), "ready");
  ASSERT_GE(box.waitForLog("Slot 0: connected to"), 0);
  const size_t bytesBefore = box.logBytes();
  const size_t linesBefore = box.logCount();

  box.pauseLogReader();
  std::atomic<bool> flooding{true}, churning{true};
  std::atomic<std::uint64_t> refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) clients.emplace_back([&] { floodRefusals(flooding, refused); });
  for (int i = 0; i < 2; ++i) clients.emplace_back([&] { churnSessions(churning, slotBasePort + 1); });

  auto slowest = steady::duration::zero();
  int echoes = 0;
  for (auto end = steady::now() + 15s; steady::now() < end; ++echoes) {
    auto sent = steady::now();
    echoing.send("echo1234");
    ASSERT_EQ(echoing.receive(8, 2s), "echo1234") << "echo " << echoes;
    slowest = std::max(slowest, steady::now() - sent);
    std::this_thread::sleep_until(sent + 50ms);
  }
  // An emulated or sanitized daemon is slower at everything; a reader it waited on would still
  // hold an echo for the whole 15 s.
  const bool native = !*KAVRIN_EMULATOR && !sanitizedBuild;
  EXPECT_LT(slowest, native ? 100ms : 1000ms) << std::chrono::duration_cast<std::chrono::microseconds>(slowest).count() << " us";
  const std::uint64_t refusedPaused = refused;
  EXPECT_GT(refusedPaused, native ? 1000u : 100u);

  // Reading again, the flood goes on for a while: what it logs now reaches the reader whole.
  churning = false;
  box.resumeLogReader();
  std::this_thread::sleep_for(3s);
  flooding = false;
  for (std::thread& client : clients) client.join();
  ASSERT_GE(box.waitForLog("Log: ", 5s, linesBefore), 0) << "no line about dropped lines";
  // The counted refusals of the last second are said once the peer has paused.
  EXPECT_GE(box.waitForLog(" more /set from 127.0.0.1 in ", 5s, linesBefore), 0);
  std::this_thread::sleep_for(2s);
  const size_t floodBytes = box.logBytes() - bytesBefore;
  auto metrics = httpExchange(getRequest("/metrics"));
  ASSERT_TRUE(metrics);
  std::smatch found;
  ASSERT_TRUE(std::regex_search(metrics->body, found, std::regex("\nkavrin_log_lines_dropped_total ([0-9]+)\n")));
  const std::uint64_t droppedCounted = std::stoull(found[1]);

  // With the reader stopped again and the pipe full, SIGTERM: the shutdown waits for the reader.
  box.pauseLogReader();
  churning = true;
  std::thread passing([&] { churnSessions(churning, slotBasePort + 1); });
  std::this_thread::sleep_for(2s);
  churning = false;
  passing.join();
  ::kill(box.pid(), SIGTERM);
  std::this_thread::sleep_for(1s);
  box.resumeLogReader();
  EXPECT_EQ(endDaemon(), "");

  const std::vector<std::string> lines = box.logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("Shutting down"), std::string::npos) << lines.back();
  const std::regex whole("[0-2][0-9]:[0-5][0-9]:[0-5][0-9] [^\\n]*");
  const std::regex dropNotice("Log: ([0-9]+) lines dropped while standard error was not being read");
  const std::regex summary("HTTP API: refused ([0-9]+) more /set from 127\\.0\\.0\\.1 in ([0-9]+) s");
  std::uint64_t droppedSaid = 0, refusalsCounted = 0;
  size_t refusalLines = 0, bytesRead = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    bytesRead += line.size() + 1;
    ASSERT_TRUE(std::regex_match(line, whole)) << "line " << i << ": " << line.substr(0, 200);
    ASSERT_LE(line.size() + 1, logLineLimit) << "line " << i;
    if (i < linesBefore) continue;
    if (std::regex_search(line, found, dropNotice) && droppedSaid < droppedCounted) droppedSaid += std::stoull(found[1]);
    if (std::regex_search(line, found, summary)) refusalsCounted += std::stoull(found[1]);
    if (line.find("HTTP API: refused /set from ") != std::string::npos) {
      ++refusalLines;
      // The Origin is cut, with its size, and the reason follows it.
      EXPECT_NE(line.find("/set from http://evvv"), std::string::npos) << line.substr(0, 300);
      EXPECT_NE(line.find("v...[cut, 8013 bytes]: the request comes from a page of another site"), std::string::npos)
          << line.substr(0, 300);
    }
  }
  EXPECT_EQ(bytesRead, box.logBytes());
  EXPECT_GT(droppedCounted, 0u);
  EXPECT_EQ(droppedSaid, droppedCounted);
  EXPECT_GE(refusalLines, 1u);
  // At most one refusal line a second from the one peer, as long as the flood lasted and then some.
  EXPECT_LE(refusalLines, 25u);
  EXPECT_GT(refusalsCounted, 0u);
  EXPECT_LT(floodBytes, 2'000'000u);
  std::printf("echoes %d, slowest %lld us; refused %llu (%llu while stopped); flood's log %zu bytes; dropped %llu lines\n",
              echoes, static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(slowest).count()),
              static_cast<unsigned long long>(refused.load()), static_cast<unsigned long long>(refusedPaused), floodBytes,
              static_cast<unsigned long long>(droppedCounted));
}

}  // namespace
}  // namespace kavrin::test
