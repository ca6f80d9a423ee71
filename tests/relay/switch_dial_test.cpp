#include <algorithm>
#include <filesystem>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "support/daemon_test.hpp"
#include "support/tiny_dns.hpp"

namespace kavrin::test {
namespace {

using switchDialTest = daemonTest;

size_t threadCount(pid_t pid) {
  auto entries = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task");
  return static_cast<size_t>(std::distance(begin(entries), end(entries)));
}

size_t countLines(sandbox& box, const std::string& text) {
  auto lines = box.logLines();
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// True once the peer of fd has closed its end (or reset) within timeout; what it sent is read past.
bool peerClosed(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char bytes[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd waiting{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) != 1) return false;
    if (::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT) <= 0) return true;
  }
}

// A switch moves a miner whose session is still dialling the old pool at once: slot 0's session
// waits for a lookup that is answered late, slot 1's for a TLS handshake the pool never answers,
// slot 2's for a lookup that the DNS never answers, with the name's last answer due to stand in
// after 2 s. Every miner is closed before "ok", the handshake's connection at once; and once the
// lookups are over, no old pool has been dialled, nothing says one was (connected, or its last
// answer dialled), and no slot counts a failure or a connect time.
TEST_F(switchDialTest, SwitchEndsADialStillUnderWay) {
  box.overlayFile("/etc/hosts", "127.0.0.1 localhost\n");
  // Longer than the slow name takes to be answered (2 s), not as long as a dial's budget.
  box.overlayFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:3 attempts:1\n");
  box.overlayFile("/etc/nsswitch.conf", "hosts: files dns\n");
  tinyDns dns(box.root() + "/dns-mode");
  fakePool oldPool, keptPool, newPool(poolBehaviour::upperEcho);
  // Listens and never speaks TLS: the dial waits in its handshake.
  int mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_TRUE(::bind(mute, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(mute, 4) == 0 &&
              ::getsockname(mute, reinterpret_cast<sockaddr*>(&address), &length) == 0);
  const std::string slowName = "slow2.dns.test:" + std::to_string(oldPool.port());
  const std::string muteAddress = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const std::string keptName = "kept.dns.test:" + std::to_string(keptPool.port());
  startWithPoolMap({"stratum+tcp://" + slowName, "stratum+ssl://" + muteAddress, "stratum+tcp://" + keptName});
  size_t idleThreads = threadCount(box.pid());
  {
    // Slot 2's name answered once: its answer is kept.
    miner first(33302);
    first.send("share");
    ASSERT_EQ(first.receive(5, 5s), "share") << box.logText();
  }

  miner resolving(33300);
  ASSERT_GE(box.waitForLog("Slot 0: connecting TCP to " + slowName, 2s), 0) << box.logText();
  miner handshaking(33301);
  int poolSide = -1;
  ASSERT_TRUE(eventually([&] { return (poolSide = ::accept4(mute, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; }));
  dns.mode("silent");
  size_t mark = box.logCount();
  miner stale(33302);
  ASSERT_GE(box.waitForLog("Slot 2: connecting TCP to " + keptName, 1s, mark), 0) << box.logText();

  const std::string newUrl = "127.0.0.1%3A" + std::to_string(newPool.port());
  for (unsigned slot : {2u, 0u, 1u}) {
    auto reply = httpExchange(getRequest("/set?url=" + newUrl + "&slot=" + std::to_string(slot)));
    ASSERT_TRUE(reply && reply->body == "ok") << box.logText();
  }
  // Loopback delivers in order of sending: a miner closed before "ok" went out has its end already.
  EXPECT_TRUE(resolving.waitClosed(0ms)) << "the session waiting for its lookup stayed";
  EXPECT_TRUE(handshaking.waitClosed(0ms)) << "the session in its handshake stayed";
  EXPECT_TRUE(stale.waitClosed(0ms)) << "the session waiting for its lookup stayed";
  EXPECT_TRUE(peerClosed(poolSide, 1s)) << "the old pool's connection was left open";
  for (const std::string& given : {"Slot 0: dial to " + slowName, "Slot 1: dial to " + muteAddress,
                                   "Slot 2: dial to " + keptName})
    EXPECT_GE(box.waitForLog(given + " given up: the slot was switched", 1s), 0) << box.logText();

  // Past the lookups' ends (the late answer, the resolver's time-out): their threads are gone, and
  // a session started after them relays through the new pool (its dial came after their answers).
  ASSERT_TRUE(eventually([&] { return threadCount(box.pid()) <= idleThreads; }, 10s)) << "a lookup never ended";
  miner next(33300);
  next.send("share");
  EXPECT_EQ(next.receive(5, 5s), "SHARE") << box.logText();
  auto reply = httpExchange(getRequest("/status"));
  ASSERT_TRUE(reply && reply->status == 200);
  boost::json::value status = boost::json::parse(reply->body);

  EXPECT_EQ(oldPool.accepted(), 0) << "the old pool was dialled after the switch";
  EXPECT_EQ(keptPool.accepted(), 1) << "the old pool's last answer was dialled after the switch";
  for (const std::string& line : {"connected to " + slowName, "connected to " + muteAddress,
                                  std::string("dialling its last answer"), std::string("connect failed")})
    EXPECT_EQ(countLines(box, line), 0u) << line << "\n" << box.logText();
  for (unsigned slot : {0u, 1u, 2u}) {
    const boost::json::value& shown = status.at("slots").at(slot);
    EXPECT_EQ(shown.at("sessions_failed"), 0) << slot;
    EXPECT_EQ(shown.at("last_error"), nullptr) << slot;
  }
  // Slot 1 has connected to no pool at all.
  EXPECT_EQ(status.at("slots").at(1).at("last_connect"), nullptr);
  ::close(poolSide);
  ::close(mute);
}

}  // namespace
}  // namespace kavrin::test
