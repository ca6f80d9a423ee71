/*
 * Starts the daemon as a separate process and judges it from outside, by its log lines, exit
 * status, file limits and the addresses that accept connections. The fixture's box is the usual
 * sandbox, while the signal test makes its own for each signal. Before a test connects, sends a
 * signal or reads limits, it calls waitUntilListening. The slot ports are fixed at 33300 to 33302,
 * which lets one test occupy 33301 in advance.
 */
#include <csignal>
#include <regex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/daemon_test.hpp"

namespace kavrin::test {
namespace {

using startupTest = daemonTest;

TEST_F(startupTest, LogsStartLinesInTheLogFormat) {
  box.start();
  waitUntilListening(box);
  ASSERT_EQ(box.stop(SIGTERM), 0);
  std::vector<std::string> lines = box.logLines();
  // Six lines are the least a full run logs: start, HTTP API, three slots and shutdown. The
  // assertion also guards front() and back() below.
  ASSERT_GE(lines.size(), 6u) << box.logText();
  const std::regex format(R"(\d\d:\d\d:\d\d [^\n]+)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, format)) << line;
  // The time takes eight characters and a space follows, so substr(9) leaves the message alone.
  EXPECT_EQ(lines.front().substr(9), "Kavrin proxy (multi-slot) starting...");
  EXPECT_GE(box.waitForLog("HTTP API on :33380", 2s), 0);
  int slot0 = box.waitForLog("Slot 0 listening on 127.0.0.1:33300", 2s);
  int slot1 = box.waitForLog("Slot 1 listening on 127.0.0.1:33301", 2s);
  int slot2 = box.waitForLog("Slot 2 listening on 127.0.0.1:33302", 2s);
  // waitForLog's results are compared as positions in the log, and a negative one means the text
  // was not found, so a missing slot line fails here too.
  EXPECT_TRUE(0 < slot0 && slot0 < slot1 && slot1 < slot2) << box.logText();
  EXPECT_EQ(lines.back().substr(9), "Shutting down");
}

TEST_F(startupTest, TakenSlotPortEndsTheProcessWithStatusOne) {
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(33301);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(blocker, 1), 0);

  box.start();
  EXPECT_EQ(box.waitExit(10s), 1) << box.logText();
  EXPECT_GE(box.waitForLog("Slot 0 listening on 127.0.0.1:33300", 2s), 0);
  EXPECT_GE(box.waitForLog("Listen slot 1 failed: Address already in use", 2s), 0) << box.logText();
  // Slots open in order, so the failure on 1 must come before 2 is tried. The process has already
  // exited, so the line cannot turn up later.
  EXPECT_LT(box.waitForLog("Slot 2 listening", 2s), 0);
  close(blocker);
}

TEST_F(startupTest, SignalsEndTheProcessWithStatusZeroWhileAMinerIsConnected) {
  for (int signal : {SIGINT, SIGTERM}) {
    sandbox local;
    fakePool pool;
    local.writeFile(box.uiDir() + "/pool_map.json", poolMapJson({tcpUrl(pool), "", ""}));
    local.start();
    waitUntilListening(local);
    miner client(33300);
    // Without this wait the signal could arrive before the pool session exists, and the test would
    // only cover an idle daemon.
    ASSERT_GE(local.waitForLog("Slot 0: connected to", 5s), 0) << local.logText();
    EXPECT_EQ(local.stop(signal), 0) << strsignal(signal);
    EXPECT_GE(local.waitForLog("Shutting down", 2s), 0);
    EXPECT_TRUE(client.waitClosed(2s));
  }
}

// Every miner, pool and HTTP client costs a descriptor: the daemon takes all the system grants.
TEST_F(startupTest, SoftOpenFileLimitIsRaisedToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GT(own.rlim_max, 256u) << "the test needs a hard limit above the soft one it sets";
  // Started with a soft limit of 256 under its hard limit, as a login shell or init may leave it.
  rlimit lowered{256, own.rlim_max};
  // A child inherits its parent's limits, so the test lowers its own soft limit around start() and
  // restores it right after. The hard limit stays put, which is what allows the restore without
  // privileges.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  box.start();
  setrlimit(RLIMIT_NOFILE, &own);
  waitUntilListening(box);
  rlimit daemon{};
  ASSERT_EQ(prlimit(box.pid(), RLIMIT_NOFILE, nullptr, &daemon), 0);
  EXPECT_EQ(daemon.rlim_max, own.rlim_max);
  EXPECT_EQ(daemon.rlim_cur, daemon.rlim_max);
}

TEST_F(startupTest, SlotsListenOnLoopbackOnly) {
  box.start();
  waitUntilListening(box);
  // Another address of this namespace's loopback device must not reach the slots.
  miner elsewhere(33300, "127.0.0.2");
  EXPECT_FALSE(elsewhere.connected());
  miner local(33300);
  EXPECT_TRUE(local.connected());
}

}  // namespace
}  // namespace kavrin::test
