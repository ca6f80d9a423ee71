// What a local process or a planted file can cost the daemon: a crowd of idle connections, a file
// made to be expensive to parse. Each prints its figures.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/fixed_values.hpp"
#include "poolconfig/pool_reader.hpp"
#include "support/daemon_test.hpp"

namespace kavrin::test {
namespace {

using boundsTest = daemonTest;
using steadyClock = std::chrono::steady_clock;

#ifdef KAVRIN_SANITIZED
constexpr bool sanitizedBuild = true;
#else
constexpr bool sanitizedBuild = false;
#endif
// Time and memory bounds hold for the daemon as shipped; sanitized and emulated builds only print
// their figures.
bool nativeBuild() { return !*KAVRIN_EMULATOR && !sanitizedBuild; }

// This process's own descriptor limit, raised for a crowd (root may raise the hard limit too).
void raiseOwnDescriptorLimit(rlim_t wanted) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur >= wanted) return;
  files.rlim_cur = wanted;
  if (files.rlim_max < wanted) files.rlim_max = wanted;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0) << "cannot raise the descriptor limit to " << wanted;
}

// Connections to a slot that never send a byte, held open. Connected without blocking, so a daemon
// that stops accepting cannot hold the test up; waits until the kernel has completed each (at most
// `within`). Returns the descriptors, connected or not.
// hello: what each connection sends once it is up (a crowd that has spoken is dialled for).
std::vector<int> idleCrowd(unsigned short port, int count, const char* hello = nullptr, std::chrono::milliseconds within = 10s) {
  sockaddr_in slot{};
  slot.sin_family = AF_INET;
  slot.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &slot.sin_addr);
  std::vector<pollfd> waiting;
  std::vector<int> crowd;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    crowd.push_back(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&slot), sizeof slot) != 0 && errno == EINPROGRESS)
      waiting.push_back({fd, POLLOUT, 0});
  }
  auto deadline = steadyClock::now() + within;
  while (!waiting.empty() && steadyClock::now() < deadline) {
    if (::poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    std::erase_if(waiting, [](const pollfd& one) { return one.revents != 0; });
  }
  if (hello)
    for (int fd : crowd) ::send(fd, hello, std::strlen(hello), MSG_NOSIGNAL);
  return crowd;
}

void closeAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// One share's round trip through an echoing pool.
bool echoes(miner& connection, const std::string& share, std::chrono::milliseconds timeout = 3s) {
  connection.send(share);
  return connection.receive(share.size(), timeout) == share;
}

size_t linesWith(sandbox& box, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : box.logLines()) count += line.find(text) != std::string::npos;
  return count;
}

// 3,000 idle connections to slot 0 from a process on the device, the daemon at the 1,024
// descriptors it often has there: a miner still gets in and keeps relaying through a second crowd,
// slot 1 relays, the pool is dialled a bounded number of times, and the log says so in a few lines.
TEST_F(boundsTest, IdleCrowdNeverKeepsOutAMinerNorFloodsThePool) {
  raiseOwnDescriptorLimit(8192);
  fakePool pool0, pool1;
  box.writeFile(box.uiDir() + "/pool_map.json", poolMapJson({tcpUrl(pool0), tcpUrl(pool1), ""}));
  box.start({}, 1024);
  waitUntilListening(box);

  std::vector<int> crowd = idleCrowd(slotBasePort, 3000);
  auto began = steadyClock::now();
  miner shares(slotBasePort);
  ASSERT_TRUE(shares.connected());
  ASSERT_TRUE(echoes(shares, "share 1\n", nativeBuild() ? 3s : 20s)) << box.logText();
  double inMs = std::chrono::duration<double, std::milli>(steadyClock::now() - began).count();
  if (nativeBuild()) {
    EXPECT_LT(inMs, 3000.0);
  }
  miner neighbour(slotBasePort + 1);
  EXPECT_TRUE(echoes(neighbour, "slot 1\n"));

  // A second crowd must close idle connections, never the miner that sends shares.
  std::vector<int> more = idleCrowd(slotBasePort, 200);
  EXPECT_TRUE(echoes(shares, "share 2\n")) << "the miner lost its session to an idle crowd";
  EXPECT_TRUE(echoes(neighbour, "slot 1 again\n"));

  // A churn of connections that come and go without a byte, one after another: the slot stays
  // crowded, so none of them is dialled for.
  int dialsBeforeChurn = pool0.accepted();
  for (int i = 0; i < 300; ++i) miner(slotBasePort).close();
  EXPECT_TRUE(echoes(shares, "share 3\n")) << "the churn closed the miner";
  EXPECT_LE(pool0.accepted() - dialsBeforeChurn, 2) << "the pool was dialled for connections that never spoke";

  int peak = pool0.peakOpen();
  EXPECT_LE(peak, static_cast<int>(2 * maxSessionsPerSlot));
  // Once the slot is full a newcomer is dialled for only when it speaks: the crowd's 3,200
  // connections cost the pool the first slotful of dials, and the miner's.
  EXPECT_LE(pool0.accepted(), static_cast<int>(maxSessionsPerSlot) + 4) << "the pool was dialled for the crowd";
  EXPECT_TRUE(eventually([&] { return pool0.open() <= static_cast<int>(maxSessionsPerSlot); }, 5s)) << pool0.open();
  // The crowd is counted in a line a second at most, not a line a connection.
  int counted = box.waitForLog("Slot 0: still full: closed ", 3s);
  EXPECT_GE(counted, 0) << box.logText();
  size_t bursts = linesWith(box, "sessions open, the most a slot keeps");
  size_t counts = linesWith(box, "still full:");
  EXPECT_GE(bursts, 1u) << box.logText();
  EXPECT_LE(bursts + counts, 10u);
  std::printf("idle crowd of %zu + %zu on slot 0: the miner relayed after %.0f ms; pool of slot 0: %d dials, "
              "at most %d open at once, %d open now; crowd lines in the log: %zu + %zu\n",
              crowd.size(), more.size(), inMs, pool0.accepted(), peak, pool0.open(), bursts, counts);
  if (counted >= 0) std::printf("%s\n", box.logLines()[static_cast<size_t>(counted)].c_str());
  closeAll(crowd);
  closeAll(more);

  // Crowded but not full: a churn past a few held connections is not dialled for either.
  ASSERT_TRUE(eventually([&] { return pool0.open() <= 1; }, 5s)) << pool0.open();
  std::vector<int> few = idleCrowd(slotBasePort, static_cast<int>(crowdedSlotSessions) + 4);
  // The miner and the first of them make the slot crowded; those were dialled for.
  ASSERT_TRUE(eventually([&] { return pool0.open() >= static_cast<int>(crowdedSlotSessions); }, 5s)) << pool0.open();
  ASSERT_TRUE(echoes(shares, "share 4\n"));
  int dialsBeforeSecondChurn = pool0.accepted();
  for (int i = 0; i < 100; ++i) miner(slotBasePort).close();
  EXPECT_TRUE(echoes(shares, "share 5\n"));
  EXPECT_LE(pool0.accepted() - dialsBeforeSecondChurn, 2) << "a crowded slot dialled for connections that never spoke";
  closeAll(few);
}

// Asks for /status and /metrics in turn on one kept-alive connection, as fast as answers come, until
// stop; counts the answers.
void askForReports(const std::atomic<bool>& stop, std::atomic<long>& answered) try {
  miner client(apiPort);
  // A daemon that stops answering ends the flood instead of holding the test.
  timeval patience{2, 0};
  ::setsockopt(client.descriptor(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string buffer;
  char chunk[65536];
  for (long i = 0; !stop && client.connected(); ++i) {
    client.send(getRequest(i % 2 ? "/metrics" : "/status"));
    size_t headerEnd = std::string::npos, length = 0;
    for (;;) {
      if (headerEnd == std::string::npos && (headerEnd = buffer.find("\r\n\r\n")) != std::string::npos) {
        size_t at = buffer.find("Content-Length: ");
        if (at == std::string::npos || at > headerEnd) at = buffer.find("content-length: ");
        length = at < headerEnd ? std::stoul(buffer.substr(at + 16)) : 0;
      }
      if (headerEnd != std::string::npos && buffer.size() >= headerEnd + 4 + length) break;
      ssize_t got = ::recv(client.descriptor(), chunk, sizeof chunk, 0);
      if (got <= 0) return;
      buffer.append(chunk, static_cast<size_t>(got));
    }
    buffer.erase(0, headerEnd + 4 + length);
    ++answered;
  }
} catch (const std::exception& error) {
  std::fprintf(stderr, "report flood client: %s\n", error.what());
}

// The flood's clients, stopped and joined on every way out of a run.
struct reportFlood {
  explicit reportFlood(std::atomic<long>& answered) {
    for (int i = 0; i < 4; ++i) clients.emplace_back(askForReports, std::cref(stop), std::ref(answered));
  }
  ~reportFlood() {
    stop = true;
    for (std::thread& client : clients)
      if (client.joinable()) client.join();
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
};

// Back-to-back echo round trips for a while, in microseconds, sorted.
std::vector<double> roundTrips(miner& connection, std::chrono::milliseconds during) {
  std::vector<double> micros;
  const std::string share = "{\"id\":4,\"method\":\"mining.submit\",\"params\":[]}\n";
  auto end = steadyClock::now() + during;
  while (steadyClock::now() < end) {
    auto sent = steadyClock::now();
    if (!echoes(connection, share)) break;
    micros.push_back(std::chrono::duration<double, std::micro>(steadyClock::now() - sent).count());
  }
  std::sort(micros.begin(), micros.end());
  return micros;
}

double quantile(const std::vector<double>& sorted, double q) {
  return sorted.empty() ? -1 : sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

// Every slot past its bound of sessions (100 idle connections each): /status and /metrics stay small,
// and four LAN clients asking
// for them as fast as they are answered move a slot's round trip p99 by at most 2 ms (the medians of
// five runs each way, taken in turns).
TEST_F(boundsTest, ReportFloodAtFullSlotsBarelyMovesARoundTrip) {
  fakePool pools[slotCount];
  box.writeFile(box.uiDir() + "/pool_map.json", poolMapJson({tcpUrl(pools[0]), tcpUrl(pools[1]), tcpUrl(pools[2])}));
  box.start();
  waitUntilListening(box);
  miner shares(slotBasePort);
  ASSERT_TRUE(echoes(shares, "hello\n"));
  raiseOwnDescriptorLimit(4096);
  std::vector<int> crowd;
  for (unsigned slot = 0; slot < slotCount; ++slot) {
    std::vector<int> more = idleCrowd(static_cast<unsigned short>(slotBasePort + slot), 100, "hello\n");
    crowd.insert(crowd.end(), more.begin(), more.end());
  }
  // Each slot full: its evicted sessions gone, its last ones relaying.
  EXPECT_TRUE(eventually([&] {
    auto reply = httpExchange(getRequest("/metrics"));
    for (unsigned slot = 0; slot < slotCount; ++slot) {
      std::string full = "kavrin_sessions_open{slot=\"" + std::to_string(slot) + "\"} " + std::to_string(maxSessionsPerSlot) + "\n";
      if (!reply || reply->body.find(full) == std::string::npos) return false;
    }
    return true;
  }, nativeBuild() ? 5s : 60s)) << box.logText();
  auto status = httpExchange(getRequest("/status"));
  auto metrics = httpExchange(getRequest("/metrics"));
  ASSERT_TRUE(status && metrics);
  EXPECT_LE(status->body.size(), 16u * 1024);
  EXPECT_LE(metrics->body.size(), 16u * 1024);

  std::vector<double> quietP50, quietP99, floodP50, floodP99;
  long answers = 0;
  // Emulated or sanitized, the figures mean nothing: one short run shows only that it works.
  const int runs = nativeBuild() ? 5 : 1;
  const auto during = nativeBuild() ? 1500ms : 300ms;
  for (int run = 0; run < runs; ++run) {
    std::vector<double> quiet = roundTrips(shares, during);
    std::atomic<long> answered{0};
    std::vector<double> flooded;
    {
      reportFlood flood(answered);
      std::this_thread::sleep_for(100ms);  // the flood under way before the first round trip
      flooded = roundTrips(shares, during);
    }
    answers += answered;
    ASSERT_FALSE(quiet.empty() || flooded.empty()) << "the miner's echoes stopped";
    quietP50.push_back(quantile(quiet, 0.5));
    quietP99.push_back(quantile(quiet, 0.99));
    floodP50.push_back(quantile(flooded, 0.5));
    floodP99.push_back(quantile(flooded, 0.99));
  }
  std::printf("every slot at %zu sessions: /status %zu bytes, /metrics %zu bytes\n"
              "slot 0 round trip, median of 5 runs of 1.5 s: without flood p50 %.0f us p99 %.0f us; with four "
              "clients asking for reports (%.0f answers/s) p50 %.0f us p99 %.0f us\n",
              maxSessionsPerSlot, status->body.size(), metrics->body.size(), median(quietP50), median(quietP99),
              static_cast<double>(answers) / (runs * std::chrono::duration<double>(during).count()),
              median(floodP50), median(floodP99));
  if (nativeBuild()) {
    EXPECT_LE(median(floodP99) - median(quietP99), 2000.0);
  }
  closeAll(crowd);
}

long peakMemoryKb(sandbox& box) {
  std::string status = box.readFile("/proc/" + std::to_string(box.pid()) + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// A text of exactly `size` bytes: head, then unit repeated, then tail.
std::string filled(const std::string& head, const std::string& unit, const std::string& tail, size_t size) {
  std::string text = head;
  while (text.size() + unit.size() + tail.size() <= size) text += unit;
  text.append(size - text.size() - tail.size(), ' ');
  return text + tail;
}

// The largest cgminer.conf the daemon reads, made to cost the most to parse: the daemon's peak
// memory grows by at most 8 MB, each counts as unusable with its line, and a real one of a few KiB
// is read as before.
TEST_F(boundsTest, HostileMinerConfigIsParsedInBoundedMemory) {
  fakePool pool;
  box.start();
  waitUntilListening(box);
  const std::string minerConfig = box.configDir() + "/cgminer.conf";
  const long before = peakMemoryKb(box);
  const size_t depth = minerConfigLimit / 2 - 16;
  struct hostileFile {
    const char* what;
    std::string text;
    const char* logged;
  } hostile[] = {
      {"a megabyte of empty objects", filled("{\"pools\":[{}", ",{}", "]}", minerConfigLimit), "bytes of memory to parse"},
      {"arrays nested half a million deep", "{\"pools\":" + std::string(depth, '[') + std::string(depth, ']') + "}",
       "nests deeper than"},
  };
  for (const hostileFile& file : hostile) {
    size_t from = box.logCount();
    box.writeFile(minerConfig, file.text);
    EXPECT_GE(box.waitForLog("Ignoring /config/cgminer.conf: ", 8s, from), 0) << file.what << "\n" << box.logText();
    EXPECT_GE(box.waitForLog(file.logged, 1s, from), 0) << file.what << "\n" << box.logText();
    long after = peakMemoryKb(box);
    std::printf("%s (%zu bytes): peak memory (VmHWM) %ld kB before, %ld kB after\n", file.what, file.text.size(),
                before, after);
    if (nativeBuild()) {
      EXPECT_LE(after - before, 8 * 1024) << file.what;
    }
    ASSERT_TRUE(box.running());
  }

  // A real one: a few KiB of settings around the pools.
  std::string settings;
  for (int i = 0; i < 60; ++i) settings += ",\"setting-" + std::to_string(i) + "\":\"" + std::string(40, 'x') + "\"";
  size_t from = box.logCount();
  box.writeFile(minerConfig, "{\"pools\":[{\"url\":\"" + tcpUrl(pool) + "\",\"user\":\"worker\",\"pass\":\"x\"}]" +
                                 settings + "}");
  EXPECT_GE(box.waitForLog("No longer ignoring /config/cgminer.conf: readable again", 8s, from), 0) << box.logText();
  ASSERT_TRUE(eventually([&] {
    miner one(slotBasePort);
    return echoes(one, "share\n", 1s);
  }, 8s)) << box.logText();
}

}  // namespace
}  // namespace kavrin::test
