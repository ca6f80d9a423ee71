#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include "core/fixed_values.hpp"
#include "support/daemon_test.hpp"
#include "support/tiny_dns.hpp"

namespace kavrin::test {
namespace {

using resolveTest = daemonTest;

// Pool names found the way the device's resolver finds them: /etc/hosts, then DNS from
// /etc/resolv.conf. A fully static build must do both without loading anything.
TEST_F(resolveTest, NamesFromHostsFileAndFromDns) {
  box.overlayFile("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 hosts-pool.test\n");
  box.overlayFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:2\n");
  box.overlayFile("/etc/nsswitch.conf", "hosts: files dns\n");
  tinyDns dns;

  fakePool first(poolBehaviour::echo), second(poolBehaviour::upperEcho);
  startWithPoolMap({"stratum+tcp://hosts-pool.test:" + std::to_string(first.port()),
                    "stratum+tcp://pool.dns.test:" + std::to_string(second.port()), ""});
  miner viaHosts(33300);
  viaHosts.send("share");
  EXPECT_EQ(viaHosts.receive(5, 10s), "share") << box.logText();
  miner viaDns(33301);
  viaDns.send("share");
  EXPECT_EQ(viaDns.receive(5, 10s), "SHARE") << box.logText();
}

}  // namespace
}  // namespace kavrin::test

namespace kavrin::test {
namespace {

using std::chrono::steady_clock;

double secondsSince(steady_clock::time_point start) {
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

size_t threadCount(pid_t pid) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

size_t countLines(sandbox& box, const std::string& text) {
  auto lines = box.logLines();
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// A pool name that hangs in DNS holds up only the sessions that need it: not the other slots, not
// the same slot's next session once it points elsewhere (a switch gives up the dial that waits);
// each session left waiting still ends at its budget. Dials of one name share its one lookup,
// however many; lookups of different names are bounded per slot, and the late answers are dropped
// with their threads.
TEST_F(resolveTest, HangingLookupDelaysNoOtherSessionAndIsBounded) {
  box.overlayFile("/etc/hosts", "127.0.0.1 localhost\n");
  // The resolver waits as long as the server takes: 15 s for the slow names.
  box.overlayFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
  box.overlayFile("/etc/nsswitch.conf", "hosts: files dns\n");
  tinyDns dns;
  fakePool pool;
  std::string port = std::to_string(pool.port());
  // Slot 2's first name is also the first of the names it is switched through below.
  startWithPoolMap({"stratum+tcp://pool.dns.test:" + port, "stratum+tcp://slow15.dns.test:" + port,
                    "stratum+tcp://slow15.n0.dns.test:" + port});
  size_t idleThreads = threadCount(box.pid());

  auto hangStart = steady_clock::now();
  miner hanging(33301);
  ASSERT_GE(box.waitForLog("Slot 1: connecting TCP to slow15.dns.test", 2s), 0) << box.logText();

  auto start = steady_clock::now();
  miner otherSlot(33300);
  otherSlot.send("share");
  EXPECT_EQ(otherSlot.receive(5, 9s), "share") << box.logText();
  double otherSlotSeconds = secondsSince(start);

  // A burst of reconnects to the hanging name waits on its one lookup: none refused, one thread.
  constexpr unsigned burstSize = 20;
  std::vector<std::unique_ptr<miner>> stuck;
  // Each speaks, as a miner does: a crowded slot dials for a newcomer only at its first byte.
  for (unsigned i = 1; i < burstSize; ++i) {
    stuck.push_back(std::make_unique<miner>(33301));
    stuck.back()->send("{\"id\":1,\"method\":\"mining.subscribe\",\"params\":[]}\n");
  }
  EXPECT_TRUE(eventually([&] { return countLines(box, "Slot 1: connecting TCP to slow15.dns.test") == burstSize; }))
      << box.logText();
  EXPECT_EQ(threadCount(box.pid()), idleThreads + 1);

  // Slot 2's next session, once the slot points at a name that answers, is looked up at once; the
  // session that waited on the hanging name is given up by the switch.
  miner waiting(33302);
  ASSERT_GE(box.waitForLog("Slot 2: connecting TCP to slow15.n0.dns.test", 2s), 0) << box.logText();
  ASSERT_EQ(httpExchange(getRequest("/set?url=pool.dns.test:" + port + "&slot=2"))->body, "ok");
  EXPECT_TRUE(waiting.waitClosed(0ms));
  start = steady_clock::now();
  miner sameSlot(33302);
  sameSlot.send("share");
  EXPECT_EQ(sameSlot.receive(5, 9s), "share") << box.logText();
  double sameSlotSeconds = secondsSince(start);
  std::printf("relayed while a lookup hangs: other slot after %.3f s, same slot's next session after %.3f s\n",
              otherSlotSeconds, sameSlotSeconds);
  // Both well inside the hanging session's budget: neither waited behind its lookup.
  EXPECT_LT(otherSlotSeconds, 5.0);
  EXPECT_LT(sameSlotSeconds, 5.0);

  // Slot 2 switched through more hanging names than it may look up at once: the names past the
  // bound are refused at once, and the threads stay bounded. A lookup goes on after the switch that
  // gave its dial up (it cannot be cancelled), so it still counts.
  // Written out rather than read from the code: the bound is a promise of the README.
  constexpr unsigned namesBound = 8;
  const std::string refused = "Slot 2: connect failed: too many name lookups still running for this slot";
  std::vector<std::unique_ptr<miner>> names;
  for (unsigned i = 0; i < namesBound + 3; ++i) {
    std::string name = "slow15.n" + std::to_string(i) + ".dns.test";
    size_t mark = box.logCount();
    ASSERT_EQ(httpExchange(getRequest("/set?url=" + name + ":" + port + "&slot=2"))->body, "ok");
    names.push_back(std::make_unique<miner>(33302));
    ASSERT_GE(box.waitForLog("Slot 2: connecting TCP to " + name, 2s, mark), 0) << box.logText();
  }
  EXPECT_TRUE(eventually([&] { return countLines(box, refused) == 3; }, 5s)) << box.logText();
  // The reports count them as failed lookups.
  auto metrics = httpExchange(getRequest("/metrics"));
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("\nkavrin_dial_failures_total{slot=\"2\",cause=\"resolution\"} 3\n"), std::string::npos)
      << metrics->body;
  size_t busyThreads = threadCount(box.pid());
  EXPECT_EQ(busyThreads, idleThreads + 1 + namesBound);

  // The first session ends at its 10 s budget, while its lookup still runs.
  EXPECT_GE(box.waitForLog("Slot 1: connect failed: Connection timed out", 14s), 0) << box.logText();
  double budgetSeconds = secondsSince(hangStart);
  EXPECT_GE(budgetSeconds, 9.0);
  EXPECT_LT(budgetSeconds, 14.0);

  // The late answers find nobody waiting; their threads end.
  EXPECT_TRUE(eventually([&] { return threadCount(box.pid()) <= idleThreads; }, 20s));
  std::printf("daemon threads: %zu idle, %zu with %u names hanging, %zu after they answered; "
              "hanging session ended after %.1f s\n",
              idleThreads, busyThreads, 1 + namesBound, threadCount(box.pid()), budgetSeconds);
  EXPECT_EQ(countLines(box, "Slot 1: connect failed: Connection timed out"), burstSize);
  // Each of slot 2's hanging dials was given up by the next switch, none timed out or was dialled.
  EXPECT_EQ(countLines(box, "Slot 2: dial to slow15."), 1 + namesBound) << box.logText();
  EXPECT_EQ(countLines(box, "Slot 2: connect failed: Connection timed out"), 0u) << box.logText();
  EXPECT_EQ(countLines(box, "Slot 2: connected to slow15."), 0u) << box.logText();

  // The answered lookups gave their places back: the slot may look up again.
  size_t refusedBefore = countLines(box, refused);
  miner again(33302);
  EXPECT_TRUE(eventually([&] { return threadCount(box.pid()) > idleThreads; })) << "no lookup started";
  EXPECT_EQ(countLines(box, refused), refusedBefore) << box.logText();
}

// A burst of miners on one slot, as many as a slot keeps, whose pool name resolves at once: all
// share the name's lookup while it runs, and none is turned away.
TEST_F(resolveTest, BurstOfMinersToOneNameIsRelayedWhole) {
  box.overlayFile("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 hosts-pool.test\n");
  box.overlayFile("/etc/nsswitch.conf", "hosts: files\n");
  fakePool pool;
  startWithPoolMap({"stratum+tcp://hosts-pool.test:" + std::to_string(pool.port()), "", ""});
  constexpr int burst = static_cast<int>(maxSessionsPerSlot);
  std::vector<std::unique_ptr<miner>> miners;
  for (int i = 0; i < burst; ++i) miners.push_back(std::make_unique<miner>(33300));
  int relayed = 0;
  for (int i = 0; i < burst; ++i) {
    std::string share = "share " + std::to_string(1000 + i);
    miners[i]->send(share);
    relayed += miners[i]->receive(share.size(), 10s) == share;
  }
  std::printf("burst of %d miners opened back to back: %d relayed\n", burst, relayed);
  EXPECT_EQ(relayed, burst) << box.logText();
  EXPECT_EQ(countLines(box, "connect failed"), 0u);
}

// The farm's DNS fails: a name answered before is dialled on its last answer, at once when its
// lookup fails with a temporary error, after 2 s when the lookup does not answer; a name never
// answered still fails at the 10 s budget. "No such name" stands and drops the kept answer, also
// when it comes late, after the kept answer was dialled: the next failure finds none.
TEST_F(resolveTest, KeptAnswerServesWhileTheDnsFails) {
  box.overlayFile("/etc/hosts", "127.0.0.1 localhost\n");
  // A resolver that waits longer than a dial's budget for a silent server.
  box.overlayFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:12 attempts:1\n");
  box.overlayFile("/etc/nsswitch.conf", "hosts: files dns\n");
  tinyDns dns(box.root() + "/dns-mode");
  fakePool pool;
  std::string port = std::to_string(pool.port());
  startWithPoolMap({"stratum+tcp://pool.dns.test:" + port, "stratum+tcp://never.dns.test:" + port, ""});
  size_t idleThreads = threadCount(box.pid());
  auto relays = [] {
    miner client(33300);
    client.send("share");
    return client.receive(5, 10s) == "share";
  };
  ASSERT_TRUE(relays()) << box.logText();

  dns.mode("silent");
  auto start = steady_clock::now();
  miner never(33301);
  EXPECT_TRUE(relays()) << box.logText();
  double keptSeconds = secondsSince(start);
  EXPECT_GE(box.waitForLog("Slot 0: name lookup of pool.dns.test not answered within 2 s; dialling its last answer, ",
                           1s),
            0)
      << box.logText();
  EXPECT_TRUE(never.waitClosed(14s));
  double neverSeconds = secondsSince(start);
  EXPECT_GE(box.waitForLog("Slot 1: connect failed: Connection timed out", 1s), 0) << box.logText();
  std::printf("DNS silent: relayed on the kept answer after %.2f s; a name never answered failed after %.1f s\n",
              keptSeconds, neverSeconds);
  EXPECT_GE(keptSeconds, 1.9);
  EXPECT_LT(keptSeconds, 6.0);
  EXPECT_GE(neverSeconds, 9.0);

  struct Step {
    const char* dns;  // how the server answers
    bool relayed;
    const char* logged;
  };
  const Step steps[] = {
      {"servfail", true, "Slot 0: name lookup of pool.dns.test failed ("},
      {"nxdomain 3", true, "Slot 0: name lookup of pool.dns.test not answered within 2 s; dialling its last answer, "},
      {"servfail", false, "Slot 0: connect failed: "},
      {"answer", true, "Slot 0: connected to pool.dns.test"},
      {"nxdomain", false, "Slot 0: connect failed: Host not found"},
      {"servfail", false, "Slot 0: connect failed: "},
  };
  for (const Step& step : steps) {
    // Each step starts its own lookup: the one before has answered, also when late.
    EXPECT_TRUE(eventually([&] { return threadCount(box.pid()) <= idleThreads; }, 5s)) << step.dns;
    dns.mode(step.dns);
    size_t mark = box.logCount();
    EXPECT_EQ(relays(), step.relayed) << step.dns << "\n" << box.logText();
    EXPECT_GE(box.waitForLog(step.logged, 1s, mark), 0) << step.dns << "\n" << box.logText();
  }
}

// A listener whose accept queue is full: the kernel drops every further SYN, so a connect to it
// hangs the way one to a dead pool front end or over a broken route does.
class deafListener {
 public:
  deafListener(const std::string& ip, unsigned short port) {
    auto address = boost::asio::ip::make_address(ip);
    boost::asio::ip::tcp::endpoint endpoint(address, port);
    listener_ = ::socket(address.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener_, endpoint.data(), endpoint.size()) != 0 || ::listen(listener_, 0) != 0)
      throw std::runtime_error("deaf listener on " + ip);
    for (int& filler : fillers_) {
      filler = ::socket(address.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(filler, endpoint.data(), endpoint.size());
    }
  }
  ~deafListener() {
    for (int filler : fillers_) ::close(filler);
    ::close(listener_);
  }

 private:
  int listener_ = -1;
  int fillers_[2] = {-1, -1};
};

// A name whose first address never answers: the next address gets its turn once the first one's
// share of the budget is used up, or, in the other address family, after a short head start. A
// first address that answers within its head start is the only one dialled.
TEST_F(resolveTest, AddressThatNeverAnswersGivesWayToTheNext) {
  struct Case {
    const char* name;
    const char* firstAddress;  // listed first; deaf unless firstAnswers
    bool firstAnswers;
    double atLeast, below;     // seconds to the first relayed bytes
  };
  const Case cases[] = {
      {"two.test", "127.0.0.2", false, 4.0, 9.0},  // two addresses: about half of the 10 s each
      {"race.test", "::1", false, 0.25, 1.2},      // IPv6 and IPv4: the IPv4 address joins after 300 ms
      {"both.test", "::1", true, 0.0, 1.2},        // IPv6 answers at once: IPv4 is never dialled
  };
  // Not on 127.0.0.1: the resolver would sort the address that matches the source address first.
  fakePool pool(poolBehaviour::echo, "127.0.0.3");
  std::string port = std::to_string(pool.port());
  std::string hosts = "127.0.0.1 localhost\n";
  for (const Case& c : cases) hosts += std::string(c.firstAddress) + " " + c.name + "\n127.0.0.3 " + c.name + "\n";
  box.overlayFile("/etc/hosts", hosts);
  box.overlayFile("/etc/nsswitch.conf", "hosts: files\n");
  startWithPoolMap({"stratum+tcp://two.test:" + port, "stratum+tcp://race.test:" + port, "stratum+tcp://both.test:" + port});
  for (unsigned slot = 0; slot < std::size(cases); ++slot) {
    const Case& c = cases[slot];
    std::optional<deafListener> deaf;
    std::optional<fakePool> first;
    if (c.firstAnswers)
      first.emplace(poolBehaviour::upperEcho, c.firstAddress, nullptr, pool.port());
    else
      deaf.emplace(c.firstAddress, pool.port());
    int acceptedBefore = pool.accepted();
    auto start = steady_clock::now();
    miner client(static_cast<unsigned short>(33300 + slot));
    client.send("share");
    EXPECT_EQ(client.receive(5, 12s), c.firstAnswers ? "SHARE" : "share") << c.name << "\n" << box.logText();
    double seconds = secondsSince(start);
    std::printf("%s (first address %s %s): relayed after %.3f s\n", c.name, c.firstAddress,
                c.firstAnswers ? "answers" : "never answers", seconds);
    EXPECT_GE(seconds, c.atLeast) << c.name;
    EXPECT_LT(seconds, c.below) << c.name;
    // Past the head start: which address was dialled shows in the accept counts.
    std::this_thread::sleep_until(start + 600ms);
    EXPECT_EQ(pool.accepted() - acceptedBefore, c.firstAnswers ? 0 : 1) << c.name << ": connections to 127.0.0.3";
    if (first) {
      EXPECT_EQ(first->accepted(), 1) << c.name;
    }
  }
}

// Six addresses share the 10 s budget with the TLS handshake: each of the first five deaf ones gets
// the 2 s floor rather than its sixth of the budget, so the fifth, a pool that accepts and never
// answers the handshake, is reached at 8 s, and the handshake has only the 2 s left, not 10 s of its own.
// At the same time on slot 1, five deaf addresses use up the whole budget at 2 s each, so a pool
// at the sixth is never dialled.
TEST_F(resolveTest, SixAddressesAndTheHandshakeShareOneBudget) {
  fakePool silent(poolBehaviour::silent, "127.0.0.12");
  fakePool sixth(poolBehaviour::echo, "127.0.0.21");
  const unsigned short port = silent.port();
  // All in 127.0.0.8/29, or all in 127.0.0.16/28, equally far from the source address 127.0.0.1:
  // the resolver keeps the order of the hosts file.
  std::string hosts = "127.0.0.1 localhost\n";
  std::vector<std::unique_ptr<deafListener>> deaf;
  for (int last = 8; last <= 13; ++last) {
    std::string ip = "127.0.0." + std::to_string(last);
    hosts += ip + " six.test\n";
    if (last != 12) deaf.push_back(std::make_unique<deafListener>(ip, port));
  }
  for (int last = 16; last <= 21; ++last) {
    std::string ip = "127.0.0." + std::to_string(last);
    hosts += ip + " floor.test\n";
    if (last != 21) deaf.push_back(std::make_unique<deafListener>(ip, sixth.port()));
  }
  box.overlayFile("/etc/hosts", hosts);
  box.overlayFile("/etc/nsswitch.conf", "hosts: files\n");
  startWithPoolMap(
      {"stratum+ssl://six.test:" + std::to_string(port), "stratum+tcp://floor.test:" + std::to_string(sixth.port()), ""});

  auto start = steady_clock::now();
  miner client(33300);
  miner floorClient(33301);
  floorClient.send("share");
  ASSERT_TRUE(eventually([&] { return silent.accepted() > 0; }, 12s)) << box.logText();
  double reached = secondsSince(start);
  ASSERT_GE(box.waitForLog("Slot 0: connect failed: Connection timed out", 20s), 0) << box.logText();
  double ended = secondsSince(start);
  std::printf("six addresses, five deaf: the fifth reached after %.3f s, the dial ended after %.3f s\n", reached,
              ended);
  EXPECT_GE(reached, 7.5) << "an address got less than 2 s";
  EXPECT_LT(reached, 9.5);
  EXPECT_GE(ended, 9.5);
  EXPECT_LT(ended, 11.0) << "the handshake had a budget of its own";
  EXPECT_TRUE(client.waitClosed(1s));
  EXPECT_EQ(silent.accepted(), 1);
  EXPECT_GE(box.waitForLog("Slot 1: connect failed: Connection timed out", 2s), 0) << box.logText();
  EXPECT_TRUE(floorClient.waitClosed(1s));
  EXPECT_EQ(sixth.accepted(), 0) << "the sixth address was dialled: a deaf one got less than 2 s";
}

// Each dial's budget counts from its own start. A slot keeps its dials' deadlines on one timer: a
// dial that follows a quick one must neither end at the earlier dial's deadline nor outlive its own.
TEST_F(resolveTest, DialAfterAQuickOneEndsAtItsOwnBudget) {
  fakePool quick;
  fakePool silent(poolBehaviour::silent);
  startWithPoolMap({"stratum+tcp://127.0.0.1:" + std::to_string(quick.port()), "", ""});
  auto firstStart = steady_clock::now();
  {
    miner first(33300);
    first.send("hi");
    ASSERT_EQ(first.receive(2, 5s), "hi") << box.logText();
  }
  // A pool that accepts and never answers the handshake: the dial can only end at its budget. It
  // comes through the file, whose change is applied once: a switch would give the dial up.
  const std::string silentAddress = "127.0.0.1:" + std::to_string(silent.port());
  box.writeFile(box.uiDir() + "/pool_map.json", poolMapJson({"stratum+ssl://" + silentAddress, "", ""}));
  ASSERT_GE(box.waitForLog("Slot 0 target changed: " + silentAddress + " (TLS=true)", 7s), 0) << box.logText();
  std::this_thread::sleep_until(firstStart + 4s);
  auto start = steady_clock::now();
  ASSERT_LT(start - firstStart, 8s) << "the earlier dial's deadline would not fall in this one's budget";
  miner second(33300);
  ASSERT_GE(box.waitForLog("Slot 0: connect failed: Connection timed out", 14s), 0) << box.logText();
  double ended = secondsSince(start);
  std::printf("a dial 4 s after a quick one ended after %.3f s\n", ended);
  EXPECT_GE(ended, 9.5) << "ended at the earlier dial's deadline";
  EXPECT_LT(ended, 11.0);
  EXPECT_TRUE(second.waitClosed(1s));
}

// Whatever spelling a pool map uses, a target that comes back into one of our slots is never
// dialled: each miner gets one failed connect and is closed, and no session chains into another.
TEST_F(resolveTest, AddressesThatLeadBackIntoTheRelayAreNeverDialled) {
  box.overlayFile("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 loop.test\n");
  box.overlayFile("/etc/nsswitch.conf", "hosts: files\n");
  const std::array<std::array<std::string, 3>, 2> rounds = {{
      {"localhost:33301", "2130706433:33302", "[::ffff:127.0.0.1]:33300"},
      {"0177.0.0.1:33301", "loop.test:33302", ":33300"},
  }};
  size_t miners = 0;
  for (size_t round = 0; round < rounds.size(); ++round) {
    std::array<std::string, 3> urls;
    for (size_t slot = 0; slot < 3; ++slot) urls[slot] = "stratum+tcp://" + rounds[round][slot];
    if (round == 0) {
      startWithPoolMap(urls);
    } else {
      box.writeFile(box.uiDir() + "/pool_map.json", poolMapJson(urls));
      ASSERT_GE(box.waitForLog("Slot 2 target changed: " + rounds[round][2], 8s), 0) << box.logText();
    }
    for (unsigned slot = 0; slot < 3; ++slot) {
      miner client(static_cast<unsigned short>(33300 + slot));
      ++miners;
      EXPECT_TRUE(client.waitClosed(3s)) << rounds[round][slot];
      std::string failed = "Slot " + std::to_string(slot) + ": connect failed: ";
      EXPECT_TRUE(eventually([&] { return countLines(box, failed) == round + 1; })) << box.logText();
    }
  }
  EXPECT_EQ(countLines(box, ": connection from "), miners) << box.logText();
  // The empty host stands for this machine: its IPv4 loopback is left out, its ::1 refuses. The
  // numeric and octal spellings are never even looked up: no IPv4 address is dialled but as
  // four decimal numbers.
  EXPECT_EQ(countLines(box, "connect failed: address leads back into the relay"), miners - 3) << box.logText();
  EXPECT_EQ(countLines(box, "connect failed: ambiguous IPv4 address"), 2u) << box.logText();
}

}  // namespace
}  // namespace kavrin::test
