#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/daemon_sockets.hpp"
#include "support/daemon_test.hpp"

namespace kavrin::test {
namespace {

using relayTest = daemonTest;

TEST_F(relayTest, SlotWithoutTargetClosesTheMinerAtOnce) {
  box.start();
  waitUntilListening(box);
  miner client(33301);
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(client.waitClosed(2s));
  int from = box.waitForLog("Slot 1: connection from 127.0.0.1:", 1s);
  ASSERT_GE(from, 0);
  EXPECT_EQ(box.waitForLog("Slot 1: no target configured, closing", 1s), from + 1) << box.logText();
  // Only a session that relayed says it ended; the miner is closed after that line is written.
  EXPECT_LT(box.waitForLog("session ended", 100ms), 0) << box.logText();
}

TEST_F(relayTest, RelaysExactBytesBothWays) {
  fakePool pool;
  startWithPoolMap({"", "", tcpUrl(pool)});
  miner client(33302);
  // Many small messages, each answered before the next.
  for (int i = 0; i < 200; ++i) {
    std::string line = "{\"id\":" + std::to_string(i) + ",\"method\":\"mining.submit\"}\n";
    client.send(line);
    ASSERT_EQ(client.receive(line.size()), line) << i;
  }
  // Then 8 MB of arbitrary bytes in one go, sent and echoed concurrently.
  const std::string bulk = randomBytes(8 << 20, 7);
  std::thread sender([&] { client.send(bulk); });
  std::string echoed = client.receive(bulk.size(), 30s);
  sender.join();
  EXPECT_TRUE(echoed == bulk) << "received " << echoed.size() << " of " << bulk.size() << " bytes";
  std::string address = "127.0.0.1:" + std::to_string(pool.port());
  EXPECT_GE(box.waitForLog("Slot 2: connecting TCP to " + address, 2s), 0);
  EXPECT_GE(box.waitForLog("Slot 2: connected to " + address + " (TLS=false)", 2s), 0);
}

TEST_F(relayTest, EitherSideEndingEndsTheSession) {
  fakePool pool;
  startWithPoolMap({tcpUrl(pool), "", ""});
  std::string ended = "Slot 0: session ended for 127.0.0.1:" + std::to_string(pool.port());

  // The pool closes: the miner is closed.
  miner first(33300);
  first.send("hi");
  ASSERT_EQ(first.receive(2), "hi");
  pool.dropConnections();
  EXPECT_TRUE(first.waitClosed(3s));
  int firstEnd = box.waitForLog(ended, 3s);
  EXPECT_GE(firstEnd, 0);

  // The miner shuts down only its sending side: the whole session ends all the same.
  miner second(33300);
  second.send("yo");
  ASSERT_EQ(second.receive(2), "yo");
  second.shutdownSending();
  EXPECT_TRUE(second.waitClosed(3s));
  EXPECT_GE(box.waitForLog(ended, 3s, static_cast<size_t>(firstEnd) + 1), 0) << box.logText();
}

// A peer's last bytes and its end can be taken by one read, and nothing then signals the end
// again: the session must still end at once, whichever side it was.
TEST_F(relayTest, LastBytesAndTheEndInOneReadEndTheSession) {
  fakePool burst(poolBehaviour::burstThenEnd);
  fakePool echo;
  startWithPoolMap({tcpUrl(burst), tcpUrl(echo), ""});
  for (int round = 0; round < 3; ++round) {
    // The pool sends 4 MiB and closes: the miner gets every byte, then the end.
    miner client(33300);
    client.send("go\n");
    EXPECT_EQ(client.receive(burstSize, 20s).size(), burstSize) << round;
    EXPECT_TRUE(client.waitClosed(3s)) << round;
    // The miner sends and shuts down at once: both are queued before the relay's first read, which
    // comes only once the pool has answered.
    miner early(33301);
    early.send("bye\n");
    early.shutdownSending();
    EXPECT_TRUE(early.waitClosed(3s)) << round;
  }
}

// CPU time (user and system, clock ticks) the process has used so far, from /proc/PID/stat.
long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stol(field);
    if (i == 15) system = std::stol(field);
  }
  return user + system;
}

// A session whose miner and pool are both silent waits in the kernel: the daemon spends no CPU on
// it (a wait that completed without the socket being ready would spin).
TEST_F(relayTest, SilentSessionUsesNoCpu) {
  fakePool pool;
  startWithPoolMap({tcpUrl(pool), "", ""});
  miner client(33300);
  ASSERT_GE(box.waitForLog("Slot 0: connected to", 5s), 0);
  long before = cpuTicks(box.pid());
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpuTicks(box.pid()) - before, sysconf(_SC_CLK_TCK) / 5) << "clock ticks in a silent second";
  client.send("hi");
  EXPECT_EQ(client.receive(2), "hi");
}

TEST_F(relayTest, UnreachablePoolIsReportedAndTheMinerClosed) {
  // Nothing listens on this port: the connect is refused.
  startWithPoolMap({"stratum+tcp://127.0.0.1:45999", "pool-without-port", ""});
  miner refused(33300);
  EXPECT_TRUE(refused.waitClosed(11s));
  EXPECT_GE(box.waitForLog("Slot 0: connect failed: Connection refused", 1s), 0) << box.logText();
  miner portless(33301);
  EXPECT_TRUE(portless.waitClosed(11s));
  EXPECT_GE(box.waitForLog("Slot 1: connect failed: ", 1s), 0) << box.logText();
  EXPECT_LT(box.waitForLog("session ended", 100ms), 0) << box.logText();
}

// Keep-alive notices a silent, dead peer; the user time-out, as long as the probes take, does while
// data waits for its acknowledgement (deadPoolTest shows both at work).
TEST_F(relayTest, BothLegsHaveNoDelayKeepAliveAndAUserTimeout) {
  fakePool pool;
  startWithPoolMap({tcpUrl(pool), "", ""});
  miner client(33300);
  client.send("x");
  ASSERT_EQ(client.receive(1), "x");
  std::vector<socketOptions> sockets = daemonTcpSockets(box.pid());
  ASSERT_EQ(sockets.size(), 2u) << "client leg and upstream leg";
  for (const socketOptions& s : sockets) {
    EXPECT_EQ(s.nodelay, 1);
    EXPECT_EQ(s.keepalive, 1);
    EXPECT_EQ(s.idle, 15);
    EXPECT_EQ(s.interval, 15);
    EXPECT_EQ(s.count, 9);
    EXPECT_EQ(s.userTimeout, 150000) << "15 s + 9 x 15 s, in milliseconds";
  }
}

// A miner holding two connections on one slot (a backup, or a reconnect beside a half-dead
// socket): a switch, through the files or through the endpoint, ends both, the older one included,
// and for /set before its "ok". Another slot's miner stays.
TEST_F(relayTest, SwitchEndsEverySessionOfTheSlot) {
  fakePool oldPool(poolBehaviour::echo), filePool(poolBehaviour::upperEcho), setPool(poolBehaviour::upperEcho);
  startWithPoolMap({tcpUrl(oldPool), tcpUrl(oldPool), ""});
  miner bystander(33301);
  bystander.send("x");
  ASSERT_EQ(bystander.receive(1), "x");
  // Each relays (so it has joined its slot) before the next one connects.
  auto twoSessions = [&](const std::string& echo) {
    std::array<std::unique_ptr<miner>, 2> miners;
    for (auto& m : miners) {
      m = std::make_unique<miner>(33300);
      m->send("a");
      EXPECT_EQ(m->receive(1), echo);
    }
    return miners;
  };

  // The watcher drops both with one call: once both have ended, it is done with the slot.
  auto first = twoSessions("a");
  box.writeFile(box.uiDir() + "/pool_map.json", poolMapJson({tcpUrl(filePool), tcpUrl(oldPool), ""}));
  EXPECT_TRUE(first[0]->waitClosed(7s)) << "the older session stayed on the old pool";
  EXPECT_TRUE(first[1]->waitClosed(1s)) << "the newer session stayed on the old pool";

  auto second = twoSessions("A");
  auto reply = httpExchange(getRequest("/set?url=127.0.0.1%3A" + std::to_string(setPool.port()) + "&slot=0"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ok");
  // Loopback delivers in order of sending: a miner closed before "ok" went out has its end already.
  EXPECT_TRUE(second[0]->waitClosed(0ms)) << "the older session stayed on the old pool";
  EXPECT_TRUE(second[1]->waitClosed(0ms)) << "the newer session stayed on the old pool";

  bystander.send("y");
  EXPECT_EQ(bystander.receive(1), "y") << "a switch of slot 0 ended a session of slot 1";
}

// A socket listening on an ephemeral loopback port that nobody accepts from unless the test does;
// address is where it listens. -1 when the system refuses.
int loopbackListener(int backlog, int flags, sockaddr_in& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Fills the listen queue of a listener with a backlog of 1 (two connections that nobody accepts
// yet), so that the next SYN to it is dropped.
void fillListenQueue(const sockaddr_in& address, int (&fillers)[2]) {
  for (int& filler : fillers) {
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
}

// A pool that neither reads nor sends leaves both directions of a session waiting on the pool's
// socket; a switch must end that session as well, not only drop its miner.
TEST_F(relayTest, SwitchEndsASessionStuckOnItsPool) {
  // Listens and never accepts: the kernel takes the connection and some bytes, then nothing more.
  sockaddr_in address;
  int stuck = loopbackListener(4, 0, address);
  ASSERT_GE(stuck, 0);
  std::string stuckAddress = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  fakePool next;
  startWithPoolMap({"stratum+tcp://" + stuckAddress, "", ""});

  miner client(33300);
  ASSERT_GE(box.waitForLog("Slot 0: connected to " + stuckAddress, 5s), 0);
  // The miner writes until every buffer on the way is full: the relay then holds bytes for the pool
  // and waits for it to take them, and waits for it to speak.
  const std::string chunk(65536, 's');
  auto lastProgress = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - lastProgress < 500ms) {
    if (::send(client.descriptor(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0)
      lastProgress = std::chrono::steady_clock::now();
    else
      std::this_thread::sleep_for(10ms);
  }

  auto reply = httpExchange(getRequest("/set?url=127.0.0.1%3A" + std::to_string(next.port()) + "&slot=0"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ok");
  EXPECT_TRUE(client.waitClosed(1s));
  EXPECT_GE(box.waitForLog("Slot 0: session ended for " + stuckAddress, 3s), 0) << box.logText();
  ::close(stuck);
}

// Holds the daemon still (SIGSTOP) while it lives, so that what a test does meanwhile reaches the
// daemon's loop in one wake-up; continues it however the test leaves (a stopped daemon would not
// take the tear-down's SIGTERM).
class heldStill {
 public:
  explicit heldStill(pid_t pid) : pid_(pid) {
    ::kill(pid_, SIGSTOP);
    for (int i = 0; i < 300 && !stopped(); ++i) std::this_thread::sleep_for(10ms);
  }
  ~heldStill() {
    std::this_thread::sleep_for(50ms);  // what was sent meanwhile has reached the daemon's sockets
    ::kill(pid_, SIGCONT);
  }
  heldStill(const heldStill&) = delete;
  heldStill& operator=(const heldStill&) = delete;

  // From /proc/PID/stat.
  bool stopped() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'T';
  }

 private:
  pid_t pid_;
};

// A new session's dial must not take an event left by a session that ended in the same wake-up for
// its own connect finishing. The daemon is held still while three things happen in this order: the
// old session's miner resets, a new miner connects, and the old session's pool sends. Woken, the
// loop ends the old session (its pool socket closed first), accepts the new miner and dials, and
// the new pool socket takes the closed one's registration (Asio hands out the record freed last
// first, so the miner's goes to the new miner): the pool's event, still in the batch, then wakes
// the dial. The pool's listen queue is full meanwhile, so the dial's SYN is dropped and
// its connect is still under way: nothing may say it is connected until the queue has room.
TEST_F(relayTest, DialIsNotConnectedByAnOldSessionsEvent) {
  sockaddr_in address;
  int listener = loopbackListener(1, SOCK_NONBLOCK, address);  // two connections waiting fill the queue
  ASSERT_GE(listener, 0);
  const std::string connected = "Slot 0: connected to 127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  startWithPoolMap({"stratum+tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "", ""});

  auto acceptPool = [&] {
    int fd = -1;
    eventually([&] { return (fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0; });
    return fd;
  };
  auto old = std::make_unique<miner>(33300);
  int oldPool = acceptPool();
  ASSERT_GE(oldPool, 0);
  old->send("a");
  char byte = 0;
  ASSERT_TRUE(eventually([&] { return ::recv(oldPool, &byte, 1, MSG_DONTWAIT) == 1; }));
  int first = box.waitForLog(connected, 2s);
  ASSERT_GE(first, 0);
  int fillers[2];
  ASSERT_NO_FATAL_FAILURE(fillListenQueue(address, fillers));

  std::optional<miner> next;
  {
    heldStill daemon(box.pid());
    ASSERT_TRUE(daemon.stopped());
    linger reset{1, 0};
    ::setsockopt(old->descriptor(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    old.reset();
    next.emplace(33300);
    ASSERT_EQ(::send(oldPool, "b", 1, MSG_NOSIGNAL), 1);
  }

  EXPECT_GE(box.waitForLog("Slot 0: session ended", 2s), 0) << box.logText();
  EXPECT_LT(box.waitForLog(connected, 700ms, static_cast<size_t>(first) + 1), 0)
      << "the dial said it was connected while the pool's queue was full\n" << box.logText();
  // Room in the queue: the dial's next SYN (a second after the first) gets through, and the session
  // relays.
  int fillerPools[2];
  for (int& fillerPool : fillerPools) {
    fillerPool = acceptPool();
    ASSERT_GE(fillerPool, 0);
  }
  ASSERT_GE(box.waitForLog(connected, 5s, static_cast<size_t>(first) + 1), 0) << box.logText();
  int newPool = acceptPool();
  ASSERT_GE(newPool, 0);
  next->send("c");
  EXPECT_TRUE(eventually([&] { return ::recv(newPool, &byte, 1, MSG_DONTWAIT) == 1; }));
  EXPECT_EQ(byte, 'c');
  for (int fd : {oldPool, fillers[0], fillers[1], fillerPools[0], fillerPools[1], newPool, listener}) ::close(fd);
}

// A pool may speak first, and its first bytes may be in before the loop hears that the connect
// has finished: the session must read them then, not wait for more that never come. The pool's
// full listen queue drops the dial's first SYN; while the daemon is held still, the queue gets
// room, a later SYN (the kernel's own, 1 s, 3 s, 7 s after the first) connects, and the pool sends
// its greeting, which the daemon's kernel acknowledges. The loop hears of both in one wake-up.
// Each step waits for its event (the connection in the queue, the acknowledgement), as long as the
// dial's budget allows, not for a time.
TEST_F(relayTest, PoolsFirstBytesBeforeTheConnectIsHeardReachTheMiner) {
  sockaddr_in address;
  int listener = loopbackListener(1, SOCK_NONBLOCK, address);  // two connections waiting fill the queue
  ASSERT_GE(listener, 0);
  int fillers[2];
  ASSERT_NO_FATAL_FAILURE(fillListenQueue(address, fillers));
  const std::string pool = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  startWithPoolMap({"stratum+tcp://" + pool, "", ""});
  miner client(33300);
  ASSERT_GE(box.waitForLog("Slot 0: connecting TCP to " + pool), 0) << box.logText();
  // The connect was under way before the line was written; its budget ends 10 s after it began.
  const auto budgetEnds = std::chrono::steady_clock::now() + 9s;

  int accepted[3] = {-1, -1, -1};  // the fillers, then the daemon's dial
  {
    heldStill daemon(box.pid());
    ASSERT_TRUE(daemon.stopped());
    for (int& fd : accepted) {
      pollfd waiting{listener, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budgetEnds - std::chrono::steady_clock::now());
      ASSERT_EQ(::poll(&waiting, 1, static_cast<int>(std::max<long>(left.count(), 0))), 1) << "no SYN got through";
      fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(fd, 0);
    }
    ASSERT_EQ(::send(accepted[2], "hello\n", 6, MSG_NOSIGNAL), 6);
    // Acknowledged: the greeting is in the daemon's socket before the daemon runs again.
    int unacknowledged = -1;
    ASSERT_TRUE(eventually([&] {
      return ::ioctl(accepted[2], SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
    }));
  }
  EXPECT_EQ(client.receive(6, 3s), "hello\n") << box.logText();
  EXPECT_GE(box.waitForLog("Slot 0: connected to " + pool, 1s), 0);
  for (int fd : {accepted[0], accepted[1], accepted[2], fillers[0], fillers[1], listener}) ::close(fd);
}

// A TCP read stops short of urgent data with bytes still behind it: the session must read on, not
// wait for the miner's next bytes. (The urgent byte itself is out of band and not relayed.)
TEST_F(relayTest, UrgentDataDoesNotStallTheSession) {
  fakePool pool;
  startWithPoolMap({tcpUrl(pool), "", ""});
  miner client(33300);
  client.send("x");
  ASSERT_EQ(client.receive(1), "x");
  {
    heldStill daemon(box.pid());
    ASSERT_TRUE(daemon.stopped());
    client.send("ab");
    ASSERT_EQ(::send(client.descriptor(), "!", 1, MSG_OOB | MSG_NOSIGNAL), 1);
    client.send("cd");
  }
  EXPECT_EQ(client.receive(4, 3s), "abcd");
}

// Miners that connect while the daemon looks elsewhere wait in the listen queue together, and the
// loop hears of them once: every one must be taken, not only the first.
TEST_F(relayTest, MinersQueuedTogetherAreAllServed) {
  fakePool pool;
  startWithPoolMap({tcpUrl(pool), "", ""});
  std::vector<std::unique_ptr<miner>> miners;
  {
    heldStill daemon(box.pid());
    ASSERT_TRUE(daemon.stopped());
    for (int i = 0; i < 3; ++i) {
      miners.push_back(std::make_unique<miner>(33300));
      miners.back()->send(std::to_string(i));
    }
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(miners[i]->receive(1, 3s), std::to_string(i)) << "miner " << i << "\n" << box.logText();
}

size_t countLines(sandbox& box, const std::string& text) {
  auto lines = box.logLines();
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST_F(relayTest, AcceptFailuresBackOffAndRecover) {
  fakePool pool;
  startWithPoolMap({tcpUrl(pool), "", ""});
  descriptorLimit files(box.pid());
  // No descriptor left: the miner waits in the listen queue while accepts fail, and the retries
  // back off (5 ms doubling towards 1 s): a handful of failures in a second, not a spin. The file
  // thread opens the pool maps now and then: if it held one just as the limit was taken, the hole it
  // leaves lets the miner in, and the round is taken again.
  const std::string acceptFailed = "Slot 0 accept error: Too many open files";
  const std::string accepted = "Slot 0: connection from";
  std::unique_ptr<miner> waiting;
  int free = 0;
  size_t inOneSecond = 0;
  // A round starts only once what the daemon was closing (the probe of its ports, the last round's
  // miner) is closed, or the descriptor it frees after the exhaustion lets the next miner in.
  const size_t idle = files.settledCount();
  for (int round = 0; round < 3; ++round) {
    files.restore();
    waiting.reset();
    eventually([&] { return files.openCount() <= idle; });
    size_t acceptedBefore = countLines(box, accepted);
    size_t failedBefore = countLines(box, acceptFailed);
    free = files.exhaust();
    waiting = std::make_unique<miner>(33300);
    ASSERT_TRUE(eventually([&] {
      return countLines(box, acceptFailed) > failedBefore || countLines(box, accepted) > acceptedBefore;
    })) << box.logText();
    if (countLines(box, accepted) > acceptedBefore) continue;
    size_t before = countLines(box, acceptFailed);
    std::this_thread::sleep_for(1s);
    inOneSecond = countLines(box, acceptFailed) - before;
    if (countLines(box, accepted) == acceptedBefore) break;
  }
  // The delay doubles: by the next second it is near its ceiling, a retry or two, not a steady pace.
  // Between retries the queued miner must not wake the loop either.
  size_t before = countLines(box, acceptFailed);
  long ticksBefore = cpuTicks(box.pid());
  std::this_thread::sleep_for(1s);
  size_t inTheNextSecond = countLines(box, acceptFailed) - before;
  EXPECT_LT(cpuTicks(box.pid()) - ticksBefore, sysconf(_SC_CLK_TCK) / 5) << "clock ticks in a second of waiting";
  std::printf("failed accepts with the descriptor table full: %zu in the first second, %zu in the next\n",
              inOneSecond, inTheNextSecond);
  EXPECT_LE(inOneSecond, 10u) << box.logText();
  EXPECT_GE(inOneSecond, 2u) << "the slot stopped retrying";
  EXPECT_LE(inTheNextSecond, 3u) << box.logText();

  // One descriptor: the miner is accepted, and the pool's socket is what cannot be had.
  files.set(free + 1);
  EXPECT_TRUE(waiting->waitClosed(3s));
  EXPECT_GE(box.waitForLog("Slot 0: connect failed: Too many open files", 2s), 0) << box.logText();

  // Once descriptors are free again the slot relays as before.
  files.restore();
  miner client(33300);
  client.send("back");
  EXPECT_EQ(client.receive(4, 3s), "back") << box.logText();
  EXPECT_TRUE(box.running());
}

}  // namespace
}  // namespace kavrin::test
