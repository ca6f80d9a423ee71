#include <cstdio>
#include <cstdlib>

#include "support/daemon_sockets.hpp"
#include "support/daemon_test.hpp"

namespace kavrin::test {
namespace {

using deadPoolTest = daemonTest;
using std::chrono::steady_clock;

// The keep-alive's promise: a pool that dies without a word is noticed 15 s + 9 x 15 s after it
// last spoke; 10 s more for the kernel's timers and a busy machine.
constexpr auto deadPoolBound = 160s;

// A pool whose host goes dark (every packet from it dropped, by nftables in this test's own network
// namespace) with two sessions up: one idle, one that has just sent a share, whose bytes then wait
// for an acknowledgement that never comes (the kernel sends no keep-alive probes meanwhile). Both
// must end within the keep-alive's promise.
TEST_F(deadPoolTest, SilentPoolEndsIdleAndBusySessionsInTime) {
  if (std::system("nft --version >/dev/null 2>&1") != 0) {
    if (std::getenv("KAVRIN_REQUIRE_BLACKBOX")) FAIL() << "nft is not installed (Debian's nftables)";
    GTEST_SKIP() << "nft is not installed (Debian's nftables)";
  }
  fakePool pool;
  startWithPoolMap({tcpUrl(pool), tcpUrl(pool), ""});
  miner idle(33300), busy(33301);
  for (miner* client : {&idle, &busy}) {
    client->send("hi\n");
    ASSERT_EQ(client->receive(3), "hi\n") << box.logText();
  }
  std::vector<socketOptions> sockets = daemonTcpSockets(box.pid());
  bool userTimeoutSet = !sockets.empty() && sockets.front().userTimeout > 0;
  if (!userTimeoutSet && *KAVRIN_EMULATOR) GTEST_SKIP() << "the emulator does not pass TCP_USER_TIMEOUT through";

  const std::string rules = box.root() + "/drop-pool.nft";
  box.writeFile(rules, "table inet deadPool {\n  chain input {\n    type filter hook input priority 0; policy accept;\n"
                       "    tcp sport " + std::to_string(pool.port()) + " drop\n  }\n}\n");
  ASSERT_EQ(std::system(("nft -f " + rules).c_str()), 0) << "nftables cannot filter in this namespace";
  auto dark = steady_clock::now();
  busy.send("{\"id\":4,\"method\":\"mining.submit\",\"params\":[\"worker\",\"job\",\"00\",\"5f5e1000\",\"1\"]}\n");

  int idleEnd = box.waitForLog("Slot 0: session ended", deadPoolBound);
  double idleSeconds = std::chrono::duration<double>(steady_clock::now() - dark).count();
  auto left = deadPoolBound - (steady_clock::now() - dark);
  int busyEnd = box.waitForLog("Slot 1: session ended", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            std::max<steady_clock::duration>(left, 0s)));
  double busySeconds = std::chrono::duration<double>(steady_clock::now() - dark).count();
  std::printf("pool dark: the idle session ended after %.1f s, the one with a share in flight after %.1f s\n",
              idleSeconds, busySeconds);
  EXPECT_GE(idleEnd, 0) << "the idle session outlived the keep-alive's promise\n" << box.logText();
  EXPECT_GE(busyEnd, 0) << "the session with unacknowledged data outlived the keep-alive's promise\n" << box.logText();
  EXPECT_TRUE(idle.waitClosed(1s));
  EXPECT_TRUE(busy.waitClosed(1s));
}

}  // namespace
}  // namespace kavrin::test
